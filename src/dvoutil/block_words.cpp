#include <mutex>
#include <vector>

#include "dvoutil/base64.h"
#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"

namespace dvoutil {

namespace {

// Never destroyed: a scrub during unload still finds the list.
struct BlockWords {
    std::mutex mutex;
    std::vector<std::string> words;
    bool reporting = false;
};

BlockWords& blockWords()
{
    static BlockWords* const instance = new BlockWords;
    return *instance;
}

// Logged with no lock held: a host sink may scrub, which takes the block-word lock.
void reportBlockWord(const std::string& word)
{
    const std::string encoded = base64Encode(word);
    if (!encoded.empty()) LoggerUtil::getLogger("").log(LOG_INFO, "###BLKW###-" + encoded);
}

}  // namespace

void addBlockWord(std::string_view word)
{
    if (word.empty()) return;
    auto& list = blockWords();
    bool report = false;
    {
        std::lock_guard lock(list.mutex);
        for (const auto& known : list.words)
            if (known == word) return;
        list.words.emplace_back(word);
        report = list.reporting;
    }
    if (report) reportBlockWord(std::string(word));
}

void reportBlockWords()
{
    auto& list = blockWords();
    std::vector<std::string> words;
    {
        std::lock_guard lock(list.mutex);
        if (list.reporting) return;
        list.reporting = true;
        words = list.words;
    }
    for (const auto& word : words) reportBlockWord(word);
}

namespace detail {
std::vector<std::string> blockWordsSnapshot()
{
    auto& list = blockWords();
    std::lock_guard lock(list.mutex);
    return list.words;
}
}  // namespace detail

}  // namespace dvoutil
