#pragma once

// The records that decoded server notices hand on to the session's sink are the host's
// own records; they are defined once, in the public header.
#include <torvel/session_records.h>
