// Camera-control library, generic layer: one text for every property value
// on both makers, and the value a text a person typed stands for.
//
// The vocabulary tables give most values their text. What they leave out
// gets one here: a Nikon exposure compensation (thousandths of a stop) reads
// in stops as an EOS one does, a battery level as a percentage, any other
// number as itself (signed for a signed type). The matching goes the other
// way: a text, then the text without its usual prefix or unit ("ISO", "f",
// a seconds mark, "%"), then, when the caller allows it, the raw number.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/generic/GenericInternal.h"
#include "quorvex/PtpGenericInterface.h"

namespace {

constexpr uint32_t kNikonExposureCompensation = 0x5010;
constexpr uint32_t kBatteryLevel = 0x5001;

void CopyOut(const std::string &text, char *out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    if (length != 0) memcpy(out, text.data(), length);
    out[length] = '\0';
}

uint32_t Width(uint32_t type) {
    switch (type) {
    case PTP_TYPE_INT8:
    case PTP_TYPE_UINT8: return 1;
    case PTP_TYPE_INT16:
    case PTP_TYPE_UINT16: return 2;
    default: return 4;
    }
}

bool IsSigned(uint32_t type) { return type == PTP_TYPE_INT8 || type == PTP_TYPE_INT16 || type == PTP_TYPE_INT32; }

// The value as the number it stands for: sign-extended for a signed type.
int64_t AsNumber(uint32_t value, uint32_t type) {
    switch (type) {
    case PTP_TYPE_INT8: return static_cast<int8_t>(value & 0xFFu);
    case PTP_TYPE_UINT8: return value & 0xFFu;
    case PTP_TYPE_INT16: return static_cast<int16_t>(value & 0xFFFFu);
    case PTP_TYPE_UINT16: return value & 0xFFFFu;
    case PTP_TYPE_INT32: return static_cast<int32_t>(value);
    default: return value;
    }
}

// Thousandths of a stop as stops: "0", "-1/3", "+1 2/3", "+1/2"; a value
// that is neither thirds nor halves keeps its tenths ("+0.1").
std::string Stops(int64_t thousandths) {
    if (thousandths == 0) return "0";
    const char sign = thousandths < 0 ? '-' : '+';
    const int64_t magnitude = thousandths < 0 ? -thousandths : thousandths;
    const int64_t whole = magnitude / 1000, rest = magnitude % 1000;
    const char *fraction = nullptr;
    // Cameras round a third to 333, 334, 666 or 667.
    if (rest == 0)
        fraction = "";
    else if (rest >= 330 && rest <= 337)
        fraction = "1/3";
    else if (rest == 500)
        fraction = "1/2";
    else if (rest >= 663 && rest <= 670)
        fraction = "2/3";
    char text[48];
    if (fraction == nullptr)
        snprintf(text, sizeof text, "%c%lld.%03lld", sign, static_cast<long long>(whole),
                 static_cast<long long>(rest));
    else if (*fraction == '\0')
        snprintf(text, sizeof text, "%c%lld", sign, static_cast<long long>(whole));
    else if (whole == 0)
        snprintf(text, sizeof text, "%c%s", sign, fraction);
    else
        snprintf(text, sizeof text, "%c%lld %s", sign, static_cast<long long>(whole), fraction);
    return text;
}

bool HasText(const char *text) { return text != nullptr && *text != '\0'; }

// The text of a value of a non-text property: the one its record holds (the
// driver's, for the current value or an allowed entry), else the
// vocabulary's, else made here.
std::string NumberText(const PtpProperty &record, uint32_t value) {
    const uint32_t code = record.code, type = record.dataType;
    const char *current = record.valueText;
    if (value == record.value && HasText(current)) return current;
    const uint8_t count = record.allowedCount;
    const PtpAllowedValue *allowed = record.allowedValues;
    for (uint8_t i = 0; allowed != nullptr && i < count; ++i) {
        PtpAllowedValue entry;
        memcpy(&entry, &allowed[i], sizeof entry);
        if (entry.value == value && HasText(entry.text)) return entry.text;
    }
    const char *known = PtpGenericInterface_StringForPropertyCodeValue(code, value);
    if (HasText(known)) return known;
    const uint16_t maker = PtpGenericInterface_CameraManufacturer();
    if (maker == PTP_MAKER_NIKON && code == kNikonExposureCompensation) return Stops(AsNumber(value, type));
    if (code == kBatteryLevel) return std::to_string(AsNumber(value, type)) + "%";
    return std::to_string(AsNumber(value, type));
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool StartsWithIgnoringCase(const std::string &text, const char *prefix) {
    const size_t length = strlen(prefix);
    return text.size() >= length && SameIgnoringCase(text.substr(0, length), prefix);
}

// A text without surrounding blanks, its usual prefix ("ISO ", "f", "f/",
// "+") and its unit ('"', "s", " sec", "%", "K"), lower case: the form two
// texts are compared in on the second pass. A prefix or unit is dropped only
// next to a digit, so "Fine" and "Auto" stay whole.
std::string Bare(const std::string &given) {
    size_t begin = 0, end = given.size();
    while (begin < end && isspace(static_cast<unsigned char>(given[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(given[end - 1]))) --end;
    std::string text = given.substr(begin, end - begin);
    auto digitAt = [&](size_t at) { return at < text.size() && isdigit(static_cast<unsigned char>(text[at])); };
    if (StartsWithIgnoringCase(text, "iso")) {
        size_t at = 3;
        while (at < text.size() && text[at] == ' ') ++at;
        text = text.substr(at);
    } else if (StartsWithIgnoringCase(text, "f/") && digitAt(2)) {
        text = text.substr(2);
    } else if (StartsWithIgnoringCase(text, "f") && digitAt(1)) {
        text = text.substr(1);
    } else if (!text.empty() && text[0] == '+' && digitAt(1)) {
        text = text.substr(1);
    }
    static const char *const kUnits[] = {" sec", "sec", " s", "s", "\"", "%", " k", "k"};
    for (const char *unit : kUnits) {
        const size_t length = strlen(unit);
        if (text.size() > length && SameIgnoringCase(text.substr(text.size() - length), unit) &&
            isdigit(static_cast<unsigned char>(text[text.size() - length - 1]))) {
            text.resize(text.size() - length);
            break;
        }
    }
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A whole number in decimal (signed) or 0x hexadecimal, fitting the type:
// its value held as the table holds it (zero-extended at the type's width).
bool ParseRaw(const std::string &text, uint32_t type, uint32_t *value) {
    if (text.empty()) return false;
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    const bool negative = text[0] == '-';
    const long long number = negative ? strtoll(start, &end, 0) : static_cast<long long>(strtoull(start, &end, 0));
    if (errno != 0 || end == start || *end != '\0') return false;
    const uint32_t width = Width(type);
    const long long unsignedTop = width == 4 ? 0xFFFFFFFFll : (1ll << (8 * width)) - 1;
    const long long signedBottom = -(1ll << (8 * width - 1));
    if (negative && (!IsSigned(type) || number < signedBottom)) return false;
    if (!negative && number > unsignedTop) return false;
    const uint64_t mask = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    *value = static_cast<uint32_t>(static_cast<uint64_t>(number) & mask);
    return true;
}

struct Candidate {
    std::string text;
    uint32_t value;
};

// The values among candidates whose text matches by same(): the result and,
// when exactly one value matched, that value.
template <typename Same>
int Match(const std::vector<Candidate> &candidates, Same same, uint32_t *value) {
    bool found = false;
    uint32_t chosen = 0;
    for (const Candidate &candidate : candidates) {
        if (!same(candidate.text)) continue;
        if (found && candidate.value != chosen) return PTP_VALUE_AMBIGUOUS;
        found = true;
        chosen = candidate.value;
    }
    if (!found) return PTP_VALUE_UNKNOWN;
    *value = chosen;
    return PTP_VALUE_FOUND;
}

// The copies of what matching needs, taken under the property-table lock.
struct Snapshot {
    bool present = false;
    uint32_t type = 0;
    bool listed = false;
    std::vector<Candidate> candidates;
};

Snapshot TakeSnapshot(uint32_t code) {
    Snapshot snapshot;
    PropertyTableLock table;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    if (record != nullptr) {
        snapshot.present = true;
        snapshot.type = record->dataType;
        const uint8_t count = record->allowedCount;
        const PtpAllowedValue *allowed = record->allowedValues;
        snapshot.listed = count != 0 && allowed != nullptr;
        for (uint8_t i = 0; snapshot.listed && i < count; ++i) {
            PtpAllowedValue entry;
            memcpy(&entry, &allowed[i], sizeof entry);
            const std::string text =
                snapshot.type == PTP_TYPE_STR ? std::string(entry.text != nullptr ? entry.text : "")
                                              : NumberText(*record, entry.value);
            snapshot.candidates.push_back({text, entry.value});
        }
        // Without a list the vocabulary's texts are still the property's.
        const PtpPropertyName *names = snapshot.listed ? nullptr : PropertyNameFromTable(code);
        for (const PtpValueName *name = names != nullptr ? names->values : nullptr;
             name != nullptr && name->name != nullptr && name->name[0] != '\0'; ++name)
            snapshot.candidates.push_back({name->name, name->value});
    }
    return snapshot;
}

}  // namespace

extern "C" {

int PtpGenericInterface_GetValueText(uint32_t code, uint32_t value, char *text, uint32_t size) {
    CopyOut("", text, size);
    PropertyTableLock table;
    const PtpProperty *record = PtpGenericInterface_GetProperty(code);
    int result = 0;
    if (record != nullptr) {
        result = 1;
        if (record->dataType != PTP_TYPE_STR) {
            CopyOut(NumberText(*record, value), text, size);
        } else if (value == record->value && record->valueText != nullptr) {
            CopyOut(record->valueText, text, size);
        } else if (value < record->allowedCount && record->allowedValues != nullptr) {
            PtpAllowedValue entry;
            memcpy(&entry, &record->allowedValues[value], sizeof entry);
            CopyOut(entry.text != nullptr ? entry.text : "", text, size);
        }
    }
    return result;
}

int PtpGenericInterface_FindPropertyValue(uint32_t code, const char *text, uint32_t flags, uint32_t *value) {
    if (text == nullptr || value == nullptr) {
        errno = EINVAL;
        return PTP_ERROR_BAD_ARGUMENT;
    }
    const Snapshot snapshot = TakeSnapshot(code);
    if (!snapshot.present) return PTP_VALUE_NO_PROPERTY;
    const std::string given = text;
    int result = Match(snapshot.candidates, [&](const std::string &candidate) { return SameIgnoringCase(candidate, given); },
                       value);
    if (result != PTP_VALUE_UNKNOWN) return result;
    const std::string bare = Bare(given);
    if (!bare.empty()) {
        result = Match(snapshot.candidates, [&](const std::string &candidate) { return Bare(candidate) == bare; }, value);
        if (result != PTP_VALUE_UNKNOWN) return result;
    }
    if (snapshot.type == PTP_TYPE_STR) return PTP_VALUE_UNKNOWN;
    // A value without a text of its own reads as its number, so a property
    // without a list or vocabulary takes a number as its text.
    const bool numberIsText = !snapshot.listed && snapshot.candidates.empty();
    if (!numberIsText && (flags & PTP_MATCH_RAW) == 0) return PTP_VALUE_UNKNOWN;
    uint32_t raw = 0;
    if (!ParseRaw(given, snapshot.type, &raw)) return PTP_VALUE_UNKNOWN;
    if (snapshot.listed) {
        bool inList = false;
        for (const Candidate &candidate : snapshot.candidates) inList = inList || candidate.value == raw;
        if (!inList) return PTP_VALUE_UNKNOWN;
    }
    *value = raw;
    return PTP_VALUE_FOUND;
}

}  // extern "C"

// The text of a property's value for the host-record copies (HostProperty.cpp).
std::string Generic_ValueText(const PtpProperty *record, uint32_t value) {
    if (record == nullptr) return "";
    if (record->dataType == PTP_TYPE_STR) return record->valueText != nullptr ? record->valueText : "";
    return NumberText(*record, value);
}
