#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The framework's byte string: a std::string whose construction and assignment from C
// text treat an absent text as empty and are safe when the text lies inside the string.
class CCmString : public std::string {
public:
    CCmString() = default;
    CCmString(const CCmString&) = default;
    CCmString(CCmString&&) noexcept = default;
    CCmString(const std::string& text) : std::string(text) {}
    CCmString(std::string&& text) noexcept : std::string(std::move(text)) {}
    CCmString(std::string_view text) : std::string(text) {}
    CCmString(const char* text) : std::string(text ? text : "") {}
    CCmString(const char* text, size_t length) : std::string(text ? std::string(text, length) : std::string())
    {
    }
    CCmString(size_t count, char c) : std::string(count, c) {}

    CCmString& operator=(const CCmString&) = default;
    CCmString& operator=(CCmString&&) noexcept = default;
    CCmString& operator=(const std::string& text)
    {
        std::string::operator=(text);
        return *this;
    }
    CCmString& operator=(std::string&& text) noexcept
    {
        std::string::operator=(std::move(text));
        return *this;
    }
    CCmString& operator=(std::string_view text) { return assignText(text.data(), text.size()); }
    CCmString& operator=(const char* text)
    {
        return text ? assignText(text, std::char_traits<char>::length(text)) : clearText();
    }
    CCmString& operator=(char c)
    {
        std::string::operator=(c);
        return *this;
    }

private:
    CCmString& clearText()
    {
        clear();
        return *this;
    }
    // A text inside our own characters is copied aside before the buffer changes.
    CCmString& assignText(const char* text, size_t length)
    {
        auto at = reinterpret_cast<uintptr_t>(text);
        auto begin = reinterpret_cast<uintptr_t>(data());
        if (at >= begin && at <= begin + size()) {
            std::string aside(text, length);
            std::string::operator=(std::move(aside));
        } else {
            assign(text, length);
        }
        return *this;
    }
};

template <>
struct std::hash<CCmString> {
    size_t operator()(const CCmString& text) const noexcept { return std::hash<std::string>()(text); }
};
