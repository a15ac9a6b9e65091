/* Symbol visibility for the host libraries and the command library.
 * Everything is hidden by default (-fvisibility=hidden); QAR_API marks what a
 * shared object offers. */
#ifndef QAREXPORT_H
#define QAREXPORT_H

#define QAR_API __attribute__((visibility("default")))

#endif
