/*
 * Stores 32 integer settings by index and one text; a slot without a value reads as a reserved
 * number.
 */
#pragma once

#include <torvel/export.h>

#include <string>

// The media engine's debug settings, carried for the host. An integer setting that holds
// no value is 0xFAFAFAFA.
class TORVEL_API CVrxDebugConfig {
public:
    // The literal is too large for int, so it is cast from unsigned; as an int it is -84215046.
    static constexpr int kInvalidValue = static_cast<int>(0xFAFAFAFAu);
    static constexpr int kIntegerCount = 32;

    CVrxDebugConfig();
    CVrxDebugConfig(const CVrxDebugConfig&) = default;
    CVrxDebugConfig(CVrxDebugConfig&&) noexcept = default;
    CVrxDebugConfig& operator=(const CVrxDebugConfig&) = default;
    CVrxDebugConfig& operator=(CVrxDebugConfig&&) noexcept = default;
    ~CVrxDebugConfig();

    static bool IsValidateValue(int value) { return value != kInvalidValue; }

    // An index outside 0 to 31 reads like a slot that holds no value.
    int GetValue(int index) const { return index >= 0 && index < kIntegerCount ? m_aValues[index] : kInvalidValue; }
    void SetValue(int index, int value)
    {
        // An index such as -1 or 32 is ignored without notice.
        if (index >= 0 && index < kIntegerCount) m_aValues[index] = value;
    }
    const std::string& GetText() const { return m_strText; }
    void SetText(std::string text) { m_strText = std::move(text); }

private:
    int m_aValues[kIntegerCount];
    std::string m_strText;
};
