// F1's way to the application. The dialog asks for help through this alone,
// so that it needs nothing else of the application object.
#pragma once

// Shows the running application's help box; does nothing while no
// application object exists (a dialog driven on its own).
void ShowProgramHelp();
