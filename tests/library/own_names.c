/* A host with helpers of its own whose names the library uses inside:
 * compiles only while the public headers keep those names to themselves. */
#include <quorvex/PtpEosInterface.h>
#include <quorvex/PtpExposure.h>
#include <quorvex/PtpGenericInterface.h>
#include <quorvex/PtpHostTransport.h>
#include <quorvex/PtpNikonInterface.h>
#include <quorvex/PtpTransport.h>
#include <quorvex/PtpUtilityInterface.h>

static float clip(float value) { return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value; }
static float GetRed(float luma) { return clip(luma * 1.5f); }
static float GetGreen(float luma) { return clip(luma * 0.5f); }
static float GetBlue(float luma) { return clip(luma * 0.25f); }
static unsigned swap_uint16(unsigned value) { return ((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu); }
static const char *CheckStringSuffix(const char *text) { return text; }
static const char *PropertyNameFromTable(int code) { return code != 0 ? "named" : "unnamed"; }
static double PropertyTypeForEosProperty(double code) { return code; }
static const char *Internal_EventCheckLoopError(const char *text) { return text; }

int main(void) {
    const float mixed = GetRed(0.5f) + GetGreen(0.5f) + GetBlue(0.5f);
    return mixed > 0.0f && swap_uint16(0x1234) == 0x3412 && CheckStringSuffix("x")[0] == 'x' &&
                   PropertyNameFromTable(1)[0] == 'n' && PropertyTypeForEosProperty(2.0) == 2.0 &&
                   Internal_EventCheckLoopError("y")[0] == 'y'
               ? 0
               : 1;
}
