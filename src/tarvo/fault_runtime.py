"""The home of tarvo's FaultException, under which a pickled fault finds its
class again, in a process that has not imported tarvo yet as well.

The class is made by tarvo: importing tarvo while this module is being
imported gives this module the __getattr__ that hands the class out. Once
tarvo is loaded, sys.modules holds this module and nothing reads this file
again.
"""

import tarvo

del tarvo

if "__getattr__" not in globals():
    raise ImportError(
        "fault_runtime was imported again after it was removed from sys.modules; "
        "tarvo gives FaultException only to the first one"
    )
