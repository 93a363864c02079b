/*
 * Translates the library's family values into the platform's before inet_pton parses, since 23
 * need not equal AF_INET6.
 */
#include "dorn/inet.h"

#include <arpa/inet.h>

int cm_inet_pton(int family, const char* text, void* out)
{
    if (!text || !out) return -1;
    int native;
    if (family == CM_AF_INET)
        native = AF_INET;
    else if (family == CM_AF_INET6 || family == AF_INET6)
        native = AF_INET6;
    else
        return -1;
    return inet_pton(native, text, out);
}
