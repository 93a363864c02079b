/*
 * Logs the end of a traced scope and formats function names and track codes. The destructor logs
 * the name that begin stored, which stays empty until begin runs.
 */
#include "dvoutil/function_tracer.h"

#include "dvoutil/string_util.h"

namespace dvoutil {

FunctionTracer::FunctionTracer(std::string tag) : m_tag(std::move(tag)) {}

FunctionTracer::~FunctionTracer() { LoggerUtil::getLogger(m_tag).info(LogItem(m_function + " -- end!")); }

std::string FunctionTracer::stripLambdaName(std::string_view name)
{
    static constexpr std::string_view kLambda = "::<lambda_";
    // The marker is 10 bytes long, so a shorter name cannot hold it.
    if (name.size() >= 10) {
        const size_t at = name.find(kLambda);
        if (at != std::string_view::npos) return std::string(name.substr(0, at));
    }
    return std::string(name);
}

// A name missing from the signature gives the name itself; a name with no "(" after it
// gives the rest of the signature from the name on.
std::string FunctionTracer::shortenSignature(std::string_view name, std::string_view signature)
{
    const size_t at = name.empty() ? std::string_view::npos : signature.find(name);
    if (at == std::string_view::npos) return std::string(name);
    // With at == 0, at - 1 would wrap and search the whole signature. For "run" in "void
    // Foo::run(int)" the blank at 4 starts the result "Foo::run(...)".
    const size_t blank = at == 0 ? std::string_view::npos : signature.rfind(' ', at - 1);
    const size_t start = blank == std::string_view::npos ? 0 : blank + 1;
    const size_t paren = signature.find('(', at + name.size());
    if (paren == std::string_view::npos) return std::string(signature.substr(start));
    std::string out(signature.substr(start, paren - start));
    out += paren + 1 < signature.size() && signature[paren + 1] == ')' ? "()" : "(...)";
    return out;
}

std::string formatTrackCode(std::string_view name, uint32_t code)
{
    // The shift leaves 0 to 3, so the index fits the array: 0xC0000005 gives 3, "errorcode>>".
    static constexpr const char* kLevelWords[] = {"debugcode>>", "infocode>>", "warncode>>", "errorcode>>"};
    const std::string text(name);
    return StringUtil::format("!track=%s,%s0x%.8X", text.c_str(), kLevelWords[code >> 30], code);
}

}  // namespace dvoutil
