#include <torvel/dvoutil/static_feature_toggles.h>
#include <torvel/dvoutil/file_system_util.h>

#include <json/json.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dvoutil/base64.h"
#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/feature_toggle_file.h"
#include "hostutil/feature_toggles_detail.h"
#include "hostutil/native_file.h"
#include "hostutil/number_text.h"
#include "hostutil/settings.h"

namespace dvoutil {

namespace {

// The store and its flags. Channels and encryptors are made on host threads, so all of it
// is reached under one mutex; nothing logs while holding it (a host's log sink may query).
struct ToggleStore {
    std::mutex mutex;
    std::map<std::string, int32_t> sFeatureToggles;
    bool sFeatureTogglesLoaded = false;
    bool sFeatureToggleSuppressed = false;
    // The first query's read of the file: other threads wait for it, the reading thread
    // (its log sink, say) answers from what is there.
    bool firstLoadRunning = false;
    std::thread::id firstLoader;
    std::condition_variable firstLoadDone;
};

ToggleStore& store()
{
    static ToggleStore sStore;
    return sStore;
}

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

using Entries = std::vector<detail::FeatureToggleEntry>;

// Reads the file on the first query. Returns with the store's lock held.
std::unique_lock<std::mutex> lockLoaded()
{
    ToggleStore& s = store();
    std::unique_lock lock(s.mutex);
    if (!s.sFeatureTogglesLoaded) {
        s.sFeatureTogglesLoaded = true;
        s.firstLoadRunning = true;
        s.firstLoader = std::this_thread::get_id();
        lock.unlock();
        loadFeatureToggle();  // throws nothing
        lock.lock();
        s.firstLoadRunning = false;
        s.firstLoadDone.notify_all();
    } else if (s.firstLoadRunning && s.firstLoader != std::this_thread::get_id()) {
        s.firstLoadDone.wait(lock, [&] { return !s.firstLoadRunning; });
    }
    return lock;
}

// The stored value of a toggle, once the file has been read.
std::optional<int32_t> query(std::string_view name)
{
    const std::string key = StringUtil::toLower(name);
    const auto lock = lockLoaded();
    const auto& toggles = store().sFeatureToggles;
    const auto it = toggles.find(key);
    if (it == toggles.end()) return std::nullopt;
    return it->second;
}

// What one payload member stores: none for ignored types. Throws for a member that ends
// the import (an integer outside 32 bits).
std::optional<int32_t> memberValue(const Json::Value& value)
{
    switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            return value.asInt();
        case Json::stringValue: {
            const std::string text = value.asString();
            if (!StringUtil::isNumber(text)) return std::nullopt;
            return detail::leadingInt32(text).value_or(0);  // a lone "-" reads as 0
        }
        case Json::booleanValue:
            return value.asBool() ? 1 : 0;
        default:
            return std::nullopt;
    }
}

bool parseJson(const std::string& text, Json::Value& root)
{
    try {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        // The reader throws when nesting passes its stack limit: no JSON either.
        return false;
    }
}

void storeEntries(const Entries& entries)
{
    std::lock_guard lock(store().mutex);
    for (const auto& entry : entries) store().sFeatureToggles[entry.name] = entry.value;
}

}  // namespace

const std::set<std::string>& detail::neverDecodedWords()
{
    static const std::set<std::string> sNeverDecodedWords =
        settings::load(settings::kNeverDecoded, settings::parseWordList);
    return sNeverDecodedWords;
}

std::string detail::decodeIfBase64(std::string_view text, const std::set<std::string>& neverDecoded)
{
    const std::string original(text);
    if (!isBase64Text(text) || neverDecoded.count(original)) return original;
    std::string decoded = base64Decode(text);
    if (text.size() > 4) {
        const std::string trimmed = StringUtil::trim(text, " \t\n\r\f\v=");
        if (trimmed.empty()) return original;
        // Base64 decodes to 3/4 of its length without padding; the float and its widening
        // set exactly where the 0.05 margin ends.
        const float ratio = static_cast<float>(decoded.size()) / static_cast<float>(trimmed.size());
        const double margin = 0.75 - static_cast<double>(ratio);
        if (!(margin >= 0.0 && margin <= 0.05)) return original;
    }
    return base64Encode(decoded) == text ? decoded : original;
}

std::string decodeIfBase64(std::string_view text) { return detail::decodeIfBase64(text, detail::neverDecodedWords()); }

void detail::resetFeatureToggles()
{
    ToggleStore& s = store();
    std::unique_lock lock(s.mutex);
    s.firstLoadDone.wait(lock, [&] { return !s.firstLoadRunning; });
    s.sFeatureToggles.clear();
    s.sFeatureTogglesLoaded = false;
    s.sFeatureToggleSuppressed = false;
}

void loadFeatureToggle()
{
    try {
        {
            std::lock_guard lock(store().mutex);
            if (store().sFeatureToggleSuppressed) return;
        }
        const std::string path = StaticFeatureToggles::getFilePath();
        const bool exists = FileSystemUtil::isFileExists(StringUtil::utf8toUnicode(path));
        logger().info(LogItem("dvoutil::loadFeatureToggle"), LogItem(scrub(path, 0), "featureToggleFile"),
                      LogItem(toString(exists), "isFileExists"));
        std::string text;
        if (!detail::readWholeFile(path, text)) return;
        const auto entries = detail::parseFeatureToggleFile(text);
        if (!entries) return;
        {
            std::lock_guard lock(store().mutex);
            // Suppressed while the file was being read: its values must not arrive.
            if (store().sFeatureToggleSuppressed) return;
            for (const auto& entry : *entries) store().sFeatureToggles[entry.name] = entry.value;
        }
        for (const auto& entry : *entries)
            logger().info(LogItem("dvoutil::loadFeatureToggle"), LogItem(entry.name), LogItem(toString(entry.value)));
    } catch (...) {
        // Out of memory while reading: the store keeps what it had.
    }
}

bool StaticFeatureToggles::isEnabled(std::string_view name, bool defaultValue)
{
    const auto value = query(name);
    return value ? *value != 0 : defaultValue;
}

int32_t StaticFeatureToggles::getValue(std::string_view name, int32_t defaultValue)
{
    return query(name).value_or(defaultValue);
}

bool StaticFeatureToggles::has(std::string_view name) { return query(name).has_value(); }

bool StaticFeatureToggles::set(std::string_view name, bool enabled)
{
    std::string key = StringUtil::toLower(name);
    std::lock_guard lock(store().mutex);
    store().sFeatureToggles[std::move(key)] = enabled ? 1 : 0;
    return true;
}

bool StaticFeatureToggles::reload(std::string_view payload)
{
    {
        std::lock_guard lock(store().mutex);
        store().sFeatureToggles.clear();
        // The file is read now: a later first query must not read it over imported values.
        store().sFeatureTogglesLoaded = true;
    }
    loadFeatureToggle();
    return payload.empty() ? true : importFeaturePayload(payload);
}

bool StaticFeatureToggles::importFeaturePayload(std::string_view payload)
{
    try {
        std::string working(payload);
        Json::Value root;
        bool parsed = false;
        for (int attempt = 0; attempt < 2 && !parsed; ++attempt) {
            working = decodeIfBase64(working);
            logger().info(LogItem("StaticFeatureToggles::importFeaturePayload"),
                          LogItem(toString(static_cast<unsigned long long>(working.size())), "jsonText.length()"));
            parsed = parseJson(working, root);
        }
        if (!parsed) {
            logger().error(LogItem("StaticFeatureToggles::importFeaturePayload failed"),
                           LogItem(toString(static_cast<unsigned long long>(payload.size())), "featurePayload.length()"));
            return false;
        }
        Entries entries;
        bool complete = root.isNull() || root.isObject();
        if (root.isObject()) {
            try {
                for (const auto& name : root.getMemberNames()) {
                    if (auto value = memberValue(root[name])) entries.push_back({StringUtil::toLower(name), *value});
                }
            } catch (const Json::Exception&) {
                complete = false;  // an integer outside 32 bits
            }
        }
        storeEntries(entries);
        if (!complete) {
            logger().error(LogItem("StaticFeatureToggles::importFeaturePayload parse json exception"));
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string StaticFeatureToggles::exportJson()
{
    std::map<std::string, int32_t> toggles;
    {
        std::lock_guard lock(store().mutex);
        toggles = store().sFeatureToggles;
    }
    try {
        Json::Value root;  // null: an empty store is written "null"
        for (const auto& [name, value] : toggles) root[name] = Json::Int(value);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return Json::writeString(builder, root);
    } catch (const std::exception&) {
        return {};
    }
}

void StaticFeatureToggles::suppressLocalFeatureToggle()
{
    bool loaded = false;
    {
        std::lock_guard lock(store().mutex);
        store().sFeatureToggleSuppressed = true;
        loaded = store().sFeatureTogglesLoaded;
        store().sFeatureToggles.clear();
    }
    logger().warning(LogItem("dvoutil::StaticFeatureToggles::suppressLocalFeatureToggle"),
                     LogItem(toString(loaded), "sFeatureTogglesLoaded"), LogItem(toString(true), "sFeatureToggleSuppressed"));
}

std::string StaticFeatureToggles::getFilePath()
{
    const char* profile = std::getenv("USERPROFILE");
    if (!profile || !*profile) profile = std::getenv("HOME");
    return std::string(profile ? profile : "") + "/featureToggle.xml";
}

}  // namespace dvoutil
