/*
 * The shard lock's protocol (vell/src/rwlock.*), for an exhaustive check of
 * every interleaving of a few readers and writers: no two writers and no
 * reader and writer are inside at once (the asserts), and no thread is left
 * asleep on a futex that nobody will wake (an invalid end state: every
 * process blocked while one has not finished).
 *
 * Memory is modelled as x86 orders it (TSO): every read-modify-write reaches
 * memory at once and empties its thread's store buffer first; a plain store
 * waits in the buffer, and the thread's later loads may run before it is
 * visible to others. The only plain store of the protocol is a reader giving
 * its count back in a row of its own, so each reader has a one-entry buffer
 * that the `memory` process may empty at any step. (Weaker processors allow
 * more, but the C++ fence argument in rwlock.hpp holds for them; what this
 * model checks is that the steps themselves leave no window.)
 *
 * Built with one of:
 *   -DRELEASE_PLAIN -DFENCE  readers in rows of their own give their counts
 *                            back with a plain store; a writer about to sleep
 *                            fences every thread (membarrier). Must pass.
 *   -DRELEASE_PLAIN          the same without the fence. Must fail: the
 *                            reader's check of the drainer flag passes its
 *                            buffered store, the writer reads the old count
 *                            and sleeps with nobody left to wake it.
 *   (neither)                every count is given back by a read-modify-write
 *                            (shared rows, or no fence to be had). Must pass.
 *   -DNO_PASS_ON             a thread woken to a free word does not wake the
 *                            next sleeper. Must fail: a woken reader leaves,
 *                            and a writer asleep behind it is never woken.
 *   -DROW_BEFORE_WORD        a reader reads its row's bit before the word
 *                            rather than after. Must fail: a writer that
 *                            read the count before it went up forgets the
 *                            row after the reader saw the bit, and the next
 *                            writer reads the rows without it.
 *   -DNO_SECOND_LOOK         a reader that raised its row's bit comes in
 *                            without reading the word again. Must fail: a
 *                            writer that takes the word in between reads the
 *                            rows without it and comes in beside the reader.
 *
 * A writer reads the count of the rows the lock has noted only (`noted`, bit
 * r for reader r's row). A reader raises its count, reads the word, then
 * reads its bit; a bit found down it raises, with a read-modify-write, and
 * reads the word again. A writer may lower the bits of rows whose count it
 * read at zero, while it holds the word (in the code every so many locks;
 * here at any lock, or not).
 * and READERS, WRITERS, CYCLES (each thread's lock and unlock rounds) and
 * SPINS (rounds a waiter looks before it sleeps) as -D values.
 *
 * A release wakes sleepers on the word at most once a period, and a sleeper
 * gives up at a deadline. Timing is not modelled: by default every release
 * with the sleepers flag up wakes one, and a sleeper sleeps until woken, so
 * the check shows that the flag and the wake round lose no wake-up. With
 * -DTHROTTLE a release may also skip the wake-up, leaving the flag up, and a
 * sleeper may wake at any time, as at its deadline: no thread is then ever
 * stuck, and the check is of mutual exclusion on a free word with the flag up.
 */

#ifndef READERS
#define READERS 2
#endif
#ifndef WRITERS
#define WRITERS 2
#endif
#ifndef CYCLES
#define CYCLES 2
#endif
#ifndef SPINS
#define SPINS 1
#endif

#define THREADS (READERS + WRITERS)

/* The writer word. */
#define WRITER 1
#define SLEEPERS 2
#define DRAINER 4

/* What each process sleeps on: the wake round, or the word (a writer
 * waiting for readers). */
#define ROUND_WAITER 1
#define DRAIN_WAITER 2

byte word = 0;
byte round = 0;
byte count[READERS];      /* each reader's row, as memory holds it */
byte noted = 0;           /* the rows the lock has noted, bit r for row r */
bool pending[READERS];    /* a plain store of the count waits in the buffer */
byte buffered[READERS];   /* ... with this value */
/* The kind each process sleeps as on the futex, or 0; indexed by _pid (init,
 * the memory processes and the threads). */
#define PIDS (1 + 2 * READERS + WRITERS)
byte waiting[PIDS];

byte readers_inside = 0;
byte writers_inside = 0;

/* A read-modify-write by reader r empties its store buffer first. */
inline drain(r) {
  if
  :: pending[r] -> count[r] = buffered[r]; pending[r] = false
  :: else -> skip
  fi
}

/* FUTEX_WAIT: compares and goes to sleep in one step, returns when woken. */
inline futex_wait(value, kind) {
  atomic {
    if
    :: word == value -> waiting[_pid] = kind
    :: else -> skip
    fi
  }
  waiting[_pid] == 0
}

/* FUTEX_WAIT on the round, the same; under THROTTLE it may also return at
 * any time, as at the deadline. */
inline futex_wait_round(value) {
  atomic {
    if
    :: round == value -> waiting[_pid] = ROUND_WAITER; slept = true
    :: else -> slept = false
    fi
  }
#ifdef THROTTLE
  if
  :: waiting[_pid] == 0
  :: atomic { waiting[_pid] != 0 -> waiting[_pid] = 0 }
  fi
#else
  waiting[_pid] == 0
#endif
}

/* FUTEX_WAKE of up to `n` threads sleeping as `kind`; `woken` tells how many. */
inline futex_wake(n, kind) {
  d_step {
    woken = 0;
    t = 0;
    do
    :: t < PIDS ->
      if
      :: waiting[t] == kind && woken < n -> waiting[t] = 0; woken++
      :: else -> skip
      fi;
      t++
    :: else -> break
    od
  }
}

/* RwLock::wake_one_now: lower the flag, move the round on, wake one; raise
 * the flag again if one was woken. */
inline wake_one_now() {
  atomic { word = word & ~SLEEPERS };
  round++;
  futex_wake(1, ROUND_WAITER);
  if
  :: woken > 0 -> atomic { word = word | SLEEPERS }
  :: else -> skip
  fi
}

/* RwLock::wake_sleepers, a release with the flag up: under THROTTLE it may
 * do nothing (the count or the period says not yet). */
inline wake_sleepers() {
#ifdef THROTTLE
  if
  :: true -> skip
  :: true -> wake_one_now()
  fi
#else
  wake_one_now()
#endif
}

/* RwLock::sleep: reads the round, then, if a writer holds the word, raises
 * the sleepers flag unless it is up, and sleeps while the round is unchanged. */
inline sleep_on() {
  seen_round = round;
  atomic {
    if
    :: (word & WRITER) != 0 && (word & SLEEPERS) != 0 -> ok = true
    :: (word & WRITER) != 0 && (word & SLEEPERS) == 0 -> word = word | SLEEPERS; ok = true
    :: else -> ok = false
    fi
  }
  if
  :: ok -> futex_wait_round(seen_round)
  :: else -> slept = false
  fi
}

/* RwLock::wait_while_taken. */
inline wait_while_taken() {
  spins = 0;
  do
  :: seen = word;
     if
     :: (seen & WRITER) == 0 -> break
     :: (seen & WRITER) != 0 && spins < SPINS -> spins++
     :: (seen & WRITER) != 0 && spins >= SPINS ->
        sleep_on();
        /* Whoever slept and wakes to a free word passes the wake-up on at
         * once (a woken reader has no release of its own). */
#ifndef NO_PASS_ON
        if
        :: slept && (word & WRITER) == 0 -> wake_one_now()
        :: else -> skip
        fi;
#endif
        spins = 0
     fi
  od
}

/* RwLock::unlock_shared: lower the count, then look for the drainer flag;
 * if it is up, clear it and wake the writer (wake_drainer). */
inline unlock_shared(r) {
#ifdef RELEASE_PLAIN
  atomic { pending[r] = true; buffered[r] = before }
#else
  atomic { drain(r); count[r]-- }
#endif
  if
  :: (word & DRAINER) != 0 ->
     atomic {
       if
       :: (word & DRAINER) != 0 -> word = word & ~DRAINER; ok = true
       :: else -> ok = false
       fi
     }
     if
     :: ok -> futex_wake(1, DRAIN_WAITER)
     :: else -> skip
     fi
  :: else -> skip
  fi
}

/* RwLock::lock_shared with its slow path: the count, the word, the row's
 * bit; a bit found down is raised, and the word read again. */
inline lock_shared(r) {
  atomic { drain(r); before = count[r]; count[r]++ }
  do
  :: true ->
#ifdef ROW_BEFORE_WORD
     bit_up = ((noted & (1 << r)) != 0);
#endif
     if
     :: (word & WRITER) != 0 ->
        unlock_shared(r);
        wait_while_taken();
        atomic { drain(r); before = count[r]; count[r]++ }
     :: else ->
#ifndef ROW_BEFORE_WORD
        bit_up = ((noted & (1 << r)) != 0);
#endif
        if
        :: bit_up -> break
        :: else ->
           atomic { drain(r); noted = noted | (1 << r) };
#ifdef NO_SECOND_LOOK
           break
#else
           skip
#endif
        fi
     fi
  od
}

proctype reader(byte r) {
  byte before, seen, seen_round, marked, spins, woken, t, cycle = 0;
  bool ok, slept, bit_up;
  do
  :: cycle < CYCLES ->
     lock_shared(r);
     atomic { readers_inside++; assert(writers_inside == 0) }
     readers_inside--;
     unlock_shared(r);
     cycle++
  :: else -> break
  od
}

/* RwLock::wait_for_readers on reader r's row. */
inline wait_for_readers(r) {
  spins = 0;
  do
  :: count[r] == 0 -> goto drained
  :: count[r] != 0 && spins < SPINS -> spins++
  :: count[r] != 0 && spins >= SPINS -> break
  od;
  do
  :: atomic { word = word | DRAINER; marked = word };
#ifdef FENCE
     /* membarrier: every other thread passes a full barrier, which on this
      * memory empties its store buffer. */
     d_step {
       t = 0;
       do
       :: t < READERS -> drain(t); t++
       :: else -> break
       od
     }
#endif
     if
     :: count[r] == 0 -> break
     :: else -> skip
     fi;
     futex_wait(marked, DRAIN_WAITER);
     if
     :: count[r] == 0 -> break
     :: else -> skip
     fi
  od;
  word = word & ~DRAINER;
drained:
  skip
}

proctype writer() {
  byte seen, seen_round, marked, spins, woken, t, r, rows, idle, cycle = 0;
  bool ok, taken, slept;
  do
  :: cycle < CYCLES ->
     /* lock: take the word (take_word), then wait for every row. */
     atomic {
       if
       :: (word & WRITER) == 0 -> word = word | WRITER; taken = true
       :: else -> taken = false
       fi
     }
     do
     :: taken -> break
     :: else ->
        wait_while_taken();
        atomic {
          if
          :: (word & WRITER) == 0 -> word = word | WRITER; taken = true
          :: else -> skip
          fi
        }
     od;
     rows = noted;
     r = 0;
     idle = 0;
     do
     :: r < READERS ->
        if
        :: (rows & (1 << r)) != 0 && count[r] != 0 -> wait_for_readers(r)
        :: (rows & (1 << r)) != 0 && count[r] == 0 -> idle = idle | (1 << r)
        :: else -> skip
        fi;
        r++
     :: else -> break
     od;
     /* Forgets the rows found idle, or not. */
     if
     :: idle != 0 -> noted = noted & ~idle
     :: true -> skip
     fi;
     atomic { writers_inside++; assert(writers_inside == 1 && readers_inside == 0) }
     writers_inside--;
     /* unlock */
     atomic { seen = word; word = word & ~WRITER }
     if
     :: (seen & SLEEPERS) != 0 -> wake_sleepers()
     :: else -> skip
     fi;
     cycle++
  :: else -> break
  od
}

/* Reader r's store buffer empties in its own time. */
proctype memory(byte r) {
end:
  do
  :: atomic { pending[r] -> count[r] = buffered[r]; pending[r] = false }
  od
}

init {
  byte i;
  atomic {
    i = 0;
    do
    :: i < READERS -> run memory(i); run reader(i); i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < WRITERS -> run writer(); i++
    :: else -> break
    od
  }
}
