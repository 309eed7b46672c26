// KorvComponents of the contract host: the run loop returns at once, as an
// application the user quits right away; every call is noted.
#include "korvcomponents.h"

#include "ledger.h"

void KR_Run_Loop(const char* media_path) { ledger::note("KR_Run_Loop %s", media_path ? media_path : "(null)"); }
void KR_StartupError(const char* message) { ledger::note("KR_StartupError %s", message ? message : "(null)"); }
void KR_SysClosedown() { ledger::note("KR_SysClosedown"); }
