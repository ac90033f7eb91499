// The library's property table against gphoto2's reading of the same
// emulated EOS body: `quorvex-cli props --json` (through quorvex-sim) and
// `gphoto2 --list-all-config` (on the emulated bus) must agree on every
// property both show, current value and allowed values, texts where both
// name the values. gphoto2 is a PTP client written elsewhere, so a
// disagreement is a fault of the library's event decoding or of the
// emulated body.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "UsbSimSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

bool HaveGphoto2() { return system("command -v gphoto2 >/dev/null 2>&1") == 0; }

struct Entry {
    std::string current;
    std::vector<std::string> choices;
};

// gphoto2's entries by their last path component ("iso" for
// /main/imgsettings/iso).
std::map<std::string, Entry> ParseConfig(const std::string &output) {
    std::map<std::string, Entry> entries;
    Entry *entry = nullptr;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("/main/", 0) == 0) {
            entry = &entries[line.substr(line.rfind('/') + 1)];
        } else if (entry != nullptr && line.rfind("Current: ", 0) == 0) {
            entry->current = line.substr(9);
        } else if (entry != nullptr && line.rfind("Choice: ", 0) == 0) {
            const size_t space = line.find(' ', 8);  // after the choice's index
            entry->choices.push_back(space == std::string::npos ? "" : line.substr(space + 1));
        }
    }
    return entries;
}

struct Property {
    std::string text;
    std::vector<std::string> allowed;
};

// A small reader for the one shape `props --json` prints: an array of
// objects whose fields are texts, numbers, true/false/null, and the
// "allowed" array of {"value", "text"} objects. Only the fields used here
// are kept: the code, the text and the allowed texts.
class PropsReader {
public:
    explicit PropsReader(const std::string &json) : mJson(json) {}

    bool Read(std::map<std::string, Property> *out) {
        Skip();
        if (!Eat('[')) return false;
        Skip();
        if (Eat(']')) return true;
        do {
            std::string code;
            Property property;
            if (!Object(&code, &property)) return false;
            (*out)[code] = property;
            Skip();
        } while (Eat(','));
        return Eat(']');
    }

private:
    void Skip() {
        while (mAt < mJson.size() && isspace(static_cast<unsigned char>(mJson[mAt]))) ++mAt;
    }
    bool Eat(char c) {
        Skip();
        if (mAt < mJson.size() && mJson[mAt] == c) {
            ++mAt;
            return true;
        }
        return false;
    }
    bool Text(std::string *out) {
        if (!Eat('"')) return false;
        out->clear();
        while (mAt < mJson.size() && mJson[mAt] != '"') {
            char c = mJson[mAt++];
            if (c == '\\' && mAt < mJson.size()) {
                c = mJson[mAt++];
                if (c == 'u') {  // only \u00XX appears: control bytes
                    if (mAt + 4 > mJson.size()) return false;
                    c = static_cast<char>(strtol(mJson.substr(mAt + 2, 2).c_str(), nullptr, 16));
                    mAt += 4;
                } else if (c == 'n') {
                    c = '\n';
                } else if (c == 't') {
                    c = '\t';
                }
            }
            out->push_back(c);
        }
        return Eat('"');
    }
    // A number, true, false or null, as its characters.
    bool Word(std::string *out) {
        Skip();
        const size_t start = mAt;
        while (mAt < mJson.size() && (isalnum(static_cast<unsigned char>(mJson[mAt])) || mJson[mAt] == '-' ||
                                      mJson[mAt] == '.'))
            ++mAt;
        *out = mJson.substr(start, mAt - start);
        return mAt > start;
    }
    bool Value(std::string *out) {
        Skip();
        if (mAt < mJson.size() && mJson[mAt] == '"') return Text(out);
        return Word(out);
    }
    bool Allowed(std::vector<std::string> *out) {
        if (!Eat('[')) return false;
        if (Eat(']')) return true;
        do {
            if (!Eat('{')) return false;
            std::string text;
            do {
                std::string key, value;
                if (!Text(&key) || !Eat(':') || !Value(&value)) return false;
                if (key == "text") text = value;
            } while (Eat(','));
            if (!Eat('}')) return false;
            out->push_back(text);
        } while (Eat(','));
        return Eat(']');
    }
    bool Object(std::string *code, Property *property) {
        if (!Eat('{')) return false;
        do {
            std::string key;
            if (!Text(&key) || !Eat(':')) return false;
            if (key == "allowed") {
                if (!Allowed(&property->allowed)) return false;
                continue;
            }
            std::string value;
            if (!Value(&value)) return false;
            if (key == "code") *code = value;
            if (key == "text") property->text = value;
        } while (Eat(','));
        return Eat('}');
    }

    const std::string &mJson;
    size_t mAt = 0;
};

// How a property's texts are compared.
enum class Compare {
    Same,      // the same text (gphoto2's "Unknown value 00XX" stands for the number)
    Prefixed,  // ours with a prefix gphoto2 leaves out ("ISO 100", "f5.6")
    Stops,     // exposure compensation: "-1 2/3" and "-1.6" (eighths cut to a digit)
    Seconds,   // shutter speed: 10" and 10.3 (gphoto2 computes the time from the code)
    Labels,    // named by both with some different words (the aliases)
    Counts,    // gphoto2 names values the library shows as numbers: the current
               // value is not compared, the number of allowed values is
};

struct Shared {
    const char *gphoto2;  // gphoto2's entry
    const char *code;     // our property
    Compare compare;
    std::map<std::string, std::string> aliases;  // gphoto2's words -> ours (Labels)
};

const std::map<std::string, std::string> kImageFormatWords = {
    {"Small Fine JPEG", "S1 Fine JPEG"},
    {"Small Normal JPEG", "S1 Normal JPEG"},
    {"Smaller JPEG", "S2 Fine JPEG"},
    {"Tiny JPEG", "S3 Fine JPEG"},
    {"mRAW", "Medium RAW"},
    {"sRAW", "Small RAW"},
};

const Shared kShared[] = {
    {"iso", "0xD103", Compare::Prefixed, {}},
    {"aperture", "0xD101", Compare::Prefixed, {}},
    {"shutterspeed", "0xD102", Compare::Seconds, {}},
    {"exposurecompensation", "0xD104", Compare::Stops, {}},
    {"whitebalance", "0xD109", Compare::Labels, {{"Shadow", "Shade"}, {"Manual", "Custom"}}},
    {"drivemode",
     "0xD106",
     Compare::Labels,
     {{"Single silent", "Silent"}, {"Continuous silent", "Silent Continuous"}, {"Timer 10 sec", "Timer"}}},
    {"focusmode", "0xD108", Compare::Same, {}},
    {"meteringmode", "0xD107", Compare::Same, {}},
    {"colorspace", "0xD10F", Compare::Same, {}},
    {"picturestyle", "0xD110", Compare::Same, {}},
    {"imageformat", "0xD120", Compare::Labels, kImageFormatWords},
    {"imageformatcf", "0xD121", Compare::Labels, kImageFormatWords},
    {"imageformatsd", "0xD122", Compare::Labels, kImageFormatWords},
    {"whitebalanceadjusta", "0xD10B", Compare::Same, {}},
    {"whitebalanceadjustb", "0xD10C", Compare::Same, {}},
    {"whitebalancexa", "0xD10D", Compare::Same, {}},
    {"whitebalancexb", "0xD10E", Compare::Same, {}},
    {"colortemperature", "0xD10A", Compare::Same, {}},
    {"aeb", "0xD1D9", Compare::Labels, {{"off", "Off"}}},
    {"autoexposuremode", "0xD105", Compare::Same, {}},
    {"autoexposuremodedial", "0xD138", Compare::Same, {}},
    {"lensname", "0xD1D8", Compare::Same, {}},
    {"ownername", "0xD115", Compare::Same, {}},
    {"artist", "0xD1D0", Compare::Same, {}},
    {"copyright", "0xD1D1", Compare::Same, {}},
    {"eosserialnumber", "0xD1AF", Compare::Same, {}},
    {"shuttercounter", "0xD1AC", Compare::Same, {}},
    {"availableshots", "0xD11B", Compare::Same, {}},
    {"batterylevel", "0xD111", Compare::Same, {}},
    {"movieservoaf", "0xD179", Compare::Labels, {{"Off", "Servo Off"}, {"On", "Servo On"}}},
    {"evfmode", "0xD1B1", Compare::Same, {}},
    {"bracketmode", "0xD11D", Compare::Same, {}},
    {"autopoweroff", "0xD114", Compare::Same, {}},
    {"strobofiring", "0xD1DC", Compare::Same, {}},
    {"focusarea", "0xD13C", Compare::Same, {}},
    {"output", "0xD1B0", Compare::Counts, {}},
    {"reviewtime", "0xD1A9", Compare::Counts, {}},
    {"aspectratio", "0xD194", Compare::Counts, {}},
};

// gphoto2's "Unknown value 00dd" as the number it stands for.
std::string Unknown(const std::string &text) {
    const std::string prefix = "Unknown value ";
    if (text.rfind(prefix, 0) != 0) return text;
    return std::to_string(strtoul(text.c_str() + prefix.size(), nullptr, 16));
}

// "-1 2/3" in stops.
double Stops(const std::string &text) {
    const double sign = !text.empty() && text[0] == '-' ? -1 : 1;
    const std::string rest = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return sign * atof(rest.c_str());
    size_t space = rest.find(' ');
    if (space != std::string::npos) value = atof(rest.substr(0, space).c_str());
    const std::string fraction = space == std::string::npos ? rest : rest.substr(space + 1);
    value += atof(fraction.c_str()) / atof(fraction.substr(fraction.find('/') + 1).c_str());
    return sign * value;
}

// 30" or 0"8 (ours), 30 or 0.8 (gphoto2), or 1/250 (both) in seconds; -1
// for bulb.
double Seconds(std::string text) {
    if (text == "bulb") return -1;
    size_t slash = text.find('/');
    if (slash != std::string::npos) return atof(text.c_str()) / atof(text.c_str() + slash + 1);
    size_t mark = text.find('"');
    if (mark != std::string::npos) text[mark] = '.';
    return atof(text.c_str());
}

// True when gphoto2's text and ours say the same of the property.
bool Agree(const Shared &shared, const std::string &theirs, const std::string &ours) {
    switch (shared.compare) {
    case Compare::Same: return Unknown(theirs) == ours;
    case Compare::Prefixed:
        if (theirs == "Auto") return ours.find("Auto") != std::string::npos;
        return ours.size() > theirs.size() && ours.compare(ours.size() - theirs.size(), theirs.size(), theirs) == 0 &&
               !isdigit(static_cast<unsigned char>(ours[ours.size() - theirs.size() - 1]));
    case Compare::Stops: return std::fabs(Stops(theirs) - Stops(ours)) < 0.1;
    case Compare::Seconds: {
        const double a = Seconds(theirs), b = Seconds(ours);
        return (a < 0 && b < 0) || (a > 0 && b > 0 && std::fabs(a - b) <= 0.06 * b);
    }
    case Compare::Labels: {
        if (theirs == ours) return true;
        std::string text = theirs;
        for (const auto &[word, ourWord] : shared.aliases) {
            const size_t at = text.find(word);
            if (at != std::string::npos) text.replace(at, word.size(), ourWord);
        }
        return text == ours;
    }
    case Compare::Counts: return true;
    }
    return false;
}

class Gphoto2EosProperties : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!HaveGphoto2()) GTEST_SKIP() << "gphoto2 is not installed";
    }

    std::string Gphoto2Config() {
        usbsim_test::Runner runner({"--camera", GetParam(), "--", "gphoto2", "--list-all-config"});
        const int status = runner.WaitForExit(30s);
        EXPECT_EQ(status, 0) << runner.output();
        return runner.output();
    }

    std::string PropsJson() {
        const int port = qtest::FreePort();
        qtest::ChildProcess sim(qtest::BinaryPath("quorvex-sim"), {"--camera", GetParam(), "--card", mCard.path()},
                                {{"QUORVEX_ROOT", mRoot.path()},
                                 {"QUORVEX_MASTER_PORT", std::to_string(port)},
                                 {"QUORVEX_VIEWER_PORT", std::to_string(qtest::FreePort())}},
                                mRoot.file("sim-output"));
        EXPECT_TRUE(sim.WaitForOutput("listening for the master", 10s)) << sim.output();
        std::string output;
        // The bridge answers once its camera session is open.
        for (int attempt = 0; attempt < 50; ++attempt) {
            qtest::ChildProcess cli(qtest::BinaryPath("quorvex-cli"), {"--port", std::to_string(port), "props", "--json"},
                                    {}, mRoot.file("cli-output-" + std::to_string(attempt)));
            if (cli.WaitForExit(20s) == 0) return cli.output();
            output = cli.output();
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "props --json never answered: " << output;
        return "";
    }

    qtest::TempDir mRoot;
    qtest::TempDir mCard;
};

// Every property both show: the same current value and the same allowed
// values, in the same order.
TEST_P(Gphoto2EosProperties, PropsAgreeWithGphoto2OnEverySharedProperty) {
    const std::map<std::string, Entry> config = ParseConfig(Gphoto2Config());
    std::map<std::string, Property> props;
    const std::string json = PropsJson();
    ASSERT_TRUE(PropsReader(json).Read(&props)) << json;
    ASSERT_FALSE(props.empty());

    int compared = 0;
    for (const Shared &shared : kShared) {
        const auto theirs = config.find(shared.gphoto2);
        const auto ours = props.find(shared.code);
        // A property one side shows and the other does not is a fault too,
        // except where the body has no such property at all.
        ASSERT_EQ(theirs != config.end(), ours != props.end()) << shared.gphoto2 << " / " << shared.code;
        if (ours == props.end()) continue;
        ++compared;
        const Entry &entry = theirs->second;
        const Property &property = ours->second;
        if (shared.compare != Compare::Counts) {
            EXPECT_TRUE(Agree(shared, entry.current, property.text))
                << shared.gphoto2 << ": gphoto2 " << entry.current << ", ours " << property.text;
        }
        // gphoto2 offers its own choices for a property the body gives no
        // list (the exposure modes): only lists from the body are compared.
        if (property.allowed.empty()) continue;
        ASSERT_EQ(entry.choices.size(), property.allowed.size()) << shared.gphoto2;
        if (shared.compare == Compare::Counts) continue;
        for (size_t i = 0; i < property.allowed.size(); ++i)
            EXPECT_TRUE(Agree(shared, entry.choices[i], property.allowed[i]))
                << shared.gphoto2 << " choice " << i << ": gphoto2 " << entry.choices[i] << ", ours "
                << property.allowed[i];
    }
    EXPECT_GE(compared, 25) << "too few shared properties to compare";
}

INSTANTIATE_TEST_SUITE_P(Canon, Gphoto2EosProperties,
                         ::testing::Values("canon", "canon-5d2", "canon-650d", "canon-450d", "canon-basic"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
