/*
 * Hands out the user's SID text and name as UTF-16, converted from UTF-8 on each call.
 */
#include <torvel/dvoutil/encryption_util.h>

#include "dvoutil/string_util.h"
#include "hostutil/user_identity.h"

namespace dvoutil {

std::u16string getProcessUserSidString() { return StringUtil::utf8toUnicode(detail::userSidText()); }

std::u16string getUserNameW() { return StringUtil::utf8toUnicode(detail::userName()); }

}  // namespace dvoutil
