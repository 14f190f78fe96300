#include "orvane_accessibility.h"

/* Linux desktops have no per-application grant for pausing players over the
 * session bus: every process of the session may, so it always counts as
 * granted and there is nothing to prompt for. */

bool orvane_request_accessibility_permission(void) { return true; }

bool orvane_is_accessibility_trusted(void) { return true; }
