#ifndef ORVANE_ACCESSIBILITY_H
#define ORVANE_ACCESSIBILITY_H
/* Whether the process may control other applications' media playback.
 * Plain C so that any platform's implementation can sit behind it. */
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for the permission where the system can prompt for it; answers
 * whether it is granted. */
bool orvane_request_accessibility_permission(void);

/* Answers whether the permission is granted, without prompting. */
bool orvane_is_accessibility_trusted(void);

#ifdef __cplusplus
}
#endif

#endif
