#include <torvel/dvoutil/encryption_util.h>

#include "dvoutil/string_util.h"
#include "hostutil/user_identity.h"
#include "os/user_account.h"

namespace dvoutil {

std::u16string getProcessUserSidString() { return StringUtil::utf8toUnicode(processUserSidText()); }

std::u16string getUserNameW()
{
    const auto account = dorn::EffectiveUserAccount();
    return account ? StringUtil::utf8toUnicode(account->name) : std::u16string();
}

}  // namespace dvoutil
