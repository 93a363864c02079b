#pragma once

// The identifiers travel through the host's interfaces, so their one definition is public.
#include <torvel/session_id.h>
