/*
 * Turns durations, floats and arbitrary bytes into text and parses durations, integers, floats and
 * booleans back, with rune classification and trimming beside them. Formatting of floats runs in
 * two stages: shortestDigits yields a digit string with a point position, and the layout functions
 * place the point or the exponent. Integer parsing shares parseUintCore, which ParseInt calls
 * after taking off the sign; float parsing first reads the literal into a normalized form and then
 * hands it to from_chars. Parse errors quote their input through QuoteInput or QuoteBytes, so
 * control bytes arrive escaped. The functions share constant tables and no mutable state.
 */
#include "kit/text.h"

#include "kit/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qmhub {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ---------------------------------------------------------------- durations

// Writes v / 10^prec's fraction digits (".125") before pos in buf, dropping
// trailing zeros and the point when the fraction is zero; returns the new
// start and v / 10^prec.
size_t putFraction(char* buf, size_t pos, uint64_t& v, int prec) {
  // Digits come off the low end, so print stays false through the trailing zeros and turns true at
  // the first digit worth keeping. With v = 1500000 and prec = 6, five zeros are skipped, then '5'
  // and '.' are written and v is left at 1, which the caller passes to putInt. With prec 0 nothing
  // is written. There is no bounds check: the caller must have prec + 1 bytes free before pos.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return pos;
}

// Writes v in decimal, ending just before pos, and returns the new start. Zero needs its own
// branch because the loop would write nothing for it, and "1h0m0s" depends on those zeros being
// there.
size_t putInt(char* buf, size_t pos, uint64_t v) {
  if (v == 0) {
    buf[--pos] = '0';
    return pos;
  }
  while (v > 0) {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return pos;
}

// ---------------------------------------------------------------- unicode

// Code points from U+0080 up that Quote keeps as they are: the letters,
// marks, numbers, punctuation and symbols of Unicode 15.0.0, as ranges.
struct RuneRange {
  // Both ends are inclusive, so a single code point is a range with lo equal to hi.
  char32_t lo, hi;
};
// Must stay sorted by lo and free of overlaps, because IsPrint finds its one candidate range by
// binary search. ASCII is left out since IsPrint decides it before looking here.
constexpr RuneRange kPrintRanges[] = {
    {0xA1, 0xAC},       {0xAE, 0x377},      {0x37A, 0x37F},     {0x384, 0x38A},
    {0x38C, 0x38C},     {0x38E, 0x3A1},     {0x3A3, 0x52F},     {0x531, 0x556},
    {0x559, 0x58A},     {0x58D, 0x58F},     {0x591, 0x5C7},     {0x5D0, 0x5EA},
    {0x5EF, 0x5F4},     {0x606, 0x61B},     {0x61D, 0x6DC},     {0x6DE, 0x70D},
    {0x710, 0x74A},     {0x74D, 0x7B1},     {0x7C0, 0x7FA},     {0x7FD, 0x82D},
    {0x830, 0x83E},     {0x840, 0x85B},     {0x85E, 0x85E},     {0x860, 0x86A},
    {0x870, 0x88E},     {0x898, 0x8E1},     {0x8E3, 0x983},     {0x985, 0x98C},
    {0x98F, 0x990},     {0x993, 0x9A8},     {0x9AA, 0x9B0},     {0x9B2, 0x9B2},
    {0x9B6, 0x9B9},     {0x9BC, 0x9C4},     {0x9C7, 0x9C8},     {0x9CB, 0x9CE},
    {0x9D7, 0x9D7},     {0x9DC, 0x9DD},     {0x9DF, 0x9E3},     {0x9E6, 0x9FE},
    {0xA01, 0xA03},     {0xA05, 0xA0A},     {0xA0F, 0xA10},     {0xA13, 0xA28},
    {0xA2A, 0xA30},     {0xA32, 0xA33},     {0xA35, 0xA36},     {0xA38, 0xA39},
    {0xA3C, 0xA3C},     {0xA3E, 0xA42},     {0xA47, 0xA48},     {0xA4B, 0xA4D},
    {0xA51, 0xA51},     {0xA59, 0xA5C},     {0xA5E, 0xA5E},     {0xA66, 0xA76},
    {0xA81, 0xA83},     {0xA85, 0xA8D},     {0xA8F, 0xA91},     {0xA93, 0xAA8},
    {0xAAA, 0xAB0},     {0xAB2, 0xAB3},     {0xAB5, 0xAB9},     {0xABC, 0xAC5},
    {0xAC7, 0xAC9},     {0xACB, 0xACD},     {0xAD0, 0xAD0},     {0xAE0, 0xAE3},
    {0xAE6, 0xAF1},     {0xAF9, 0xAFF},     {0xB01, 0xB03},     {0xB05, 0xB0C},
    {0xB0F, 0xB10},     {0xB13, 0xB28},     {0xB2A, 0xB30},     {0xB32, 0xB33},
    {0xB35, 0xB39},     {0xB3C, 0xB44},     {0xB47, 0xB48},     {0xB4B, 0xB4D},
    {0xB55, 0xB57},     {0xB5C, 0xB5D},     {0xB5F, 0xB63},     {0xB66, 0xB77},
    {0xB82, 0xB83},     {0xB85, 0xB8A},     {0xB8E, 0xB90},     {0xB92, 0xB95},
    {0xB99, 0xB9A},     {0xB9C, 0xB9C},     {0xB9E, 0xB9F},     {0xBA3, 0xBA4},
    {0xBA8, 0xBAA},     {0xBAE, 0xBB9},     {0xBBE, 0xBC2},     {0xBC6, 0xBC8},
    {0xBCA, 0xBCD},     {0xBD0, 0xBD0},     {0xBD7, 0xBD7},     {0xBE6, 0xBFA},
    {0xC00, 0xC0C},     {0xC0E, 0xC10},     {0xC12, 0xC28},     {0xC2A, 0xC39},
    {0xC3C, 0xC44},     {0xC46, 0xC48},     {0xC4A, 0xC4D},     {0xC55, 0xC56},
    {0xC58, 0xC5A},     {0xC5D, 0xC5D},     {0xC60, 0xC63},     {0xC66, 0xC6F},
    {0xC77, 0xC8C},     {0xC8E, 0xC90},     {0xC92, 0xCA8},     {0xCAA, 0xCB3},
    {0xCB5, 0xCB9},     {0xCBC, 0xCC4},     {0xCC6, 0xCC8},     {0xCCA, 0xCCD},
    {0xCD5, 0xCD6},     {0xCDD, 0xCDE},     {0xCE0, 0xCE3},     {0xCE6, 0xCEF},
    {0xCF1, 0xCF3},     {0xD00, 0xD0C},     {0xD0E, 0xD10},     {0xD12, 0xD44},
    {0xD46, 0xD48},     {0xD4A, 0xD4F},     {0xD54, 0xD63},     {0xD66, 0xD7F},
    {0xD81, 0xD83},     {0xD85, 0xD96},     {0xD9A, 0xDB1},     {0xDB3, 0xDBB},
    {0xDBD, 0xDBD},     {0xDC0, 0xDC6},     {0xDCA, 0xDCA},     {0xDCF, 0xDD4},
    {0xDD6, 0xDD6},     {0xDD8, 0xDDF},     {0xDE6, 0xDEF},     {0xDF2, 0xDF4},
    {0xE01, 0xE3A},     {0xE3F, 0xE5B},     {0xE81, 0xE82},     {0xE84, 0xE84},
    {0xE86, 0xE8A},     {0xE8C, 0xEA3},     {0xEA5, 0xEA5},     {0xEA7, 0xEBD},
    {0xEC0, 0xEC4},     {0xEC6, 0xEC6},     {0xEC8, 0xECE},     {0xED0, 0xED9},
    {0xEDC, 0xEDF},     {0xF00, 0xF47},     {0xF49, 0xF6C},     {0xF71, 0xF97},
    {0xF99, 0xFBC},     {0xFBE, 0xFCC},     {0xFCE, 0xFDA},     {0x1000, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},
    {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},
    {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},   {0x12B8, 0x12BE},
    {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},
    {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},
    {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},   {0x1740, 0x1753},
    {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},   {0x1780, 0x17DD},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},   {0x180F, 0x1819},
    {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},
    {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},
    {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},
    {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B4C},
    {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},
    {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},   {0x1FC6, 0x1FD3},
    {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFE},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},
    {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},   {0x2100, 0x218B},
    {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},   {0x2B76, 0x2B95},
    {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2E5D},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},
    {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0xA48C},
    {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7CA},
    {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA82C},
    {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},
    {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},   {0xA9CF, 0xA9D9},
    {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},   {0xAB09, 0xAB0E},
    {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},
    {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFB00, 0xFB06},
    {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},
    {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},   {0xFBD3, 0xFD8F},
    {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},   {0xFE20, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},
    {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},
    {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102},
    {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0},
    {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB},
    {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7},
    {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48},
    {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6},
    {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91},
    {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10EFD, 0x10F27},
    {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
    {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2},
    {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134}, {0x11136, 0x11147},
    {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D},
    {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9},
    {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328},
    {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344},
    {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B},
    {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5},
    {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C},
    {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B},
    {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2},
    {0x11AB0, 0x11AF8}, {0x11B00, 0x11B09}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36},
    {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36},
    {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47}, {0x11D50, 0x11D59},
    {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11F00, 0x11F10},
    {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1},
    {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12F90, 0x12FF2}, {0x13000, 0x1342F}, {0x13440, 0x13455}, {0x14400, 0x14646},
    {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE},
    {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45},
    {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F},
    {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5},
    {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D},
    {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126},
    {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2C0, 0x1D2D3},
    {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454},
    {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6},
    {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3},
    {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
    {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B},
    {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E}, {0x1DF25, 0x1DF2A},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E100, 0x1E12C},
    {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE},
    {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E4D0, 0x1E4F9}, {0x1E7E0, 0x1E7E6},
    {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4},
    {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F},
    {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F},
    {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42},
    {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F},
    {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
    {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62},
    {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
    {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1},
    {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F776},
    {0x1F77B, 0x1F7D9}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B},
    {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD},
    {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA7C},
    {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
    {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA},
    {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF}, {0xE0100, 0xE01EF},
};

#include "kit/unicode_ranges.inc"

// Finds the first range that starts beyond r and steps back one, which gives the last range
// starting at or before r; r is a member exactly when it does not pass that range's end. The
// ranges must be sorted and disjoint for this. When the search lands on begin, r lies below every
// range and there is nothing to step back to.
bool inRanges(const RuneRange* begin, const RuneRange* end, char32_t r) {
  const auto* it =
      std::upper_bound(begin, end, r, [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == begin) return false;
  --it;
  return r <= it->hi;
}

// Takes an unsigned char because a negative plain char shifted right would give a negative index
// into the digit table.
void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// ---------------------------------------------------------------- floats

// A decimal digit string d (no leading zeros, empty for zero) with the
// point dp digits from its start: value = 0.d * 10^dp.
struct Digits {
  // Holds the significant digits without a point: 123456789 is d = "123456789" with dp = 9, and
  // 0.00123 is d = "123" with dp = -2.
  std::string d;
  int dp = 0;
  bool neg = false;
};

// The shortest digits that read back to v, from to_chars' scientific form
// ("1.2345e+08", "5e-324", "0e+00").
template <class F>
Digits shortestDigits(F v) {
  // F decides how many digits count as shortest, so a float must not be widened first: 0.1f yields
  // the single digit 1, while the same value as a double needs many more. The value must be
  // finite, since the code below relies on finding an 'e' in the text; callers run special()
  // before this.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over by hand.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // Zero has lost its only digit to the stripping of trailing zeros, so it is kept as an empty
  // string with dp 0. The sign stays in neg, which is how negative zero prints as "-0".
  if (out.d.empty()) {
    out.dp = 0;
  } else {
    // The scientific form has one digit before its point and this form has none, hence the one
    // extra: "1.2345e+08" becomes d = "12345" with dp = 9.
    out.dp = exp + 1;
  }
  return out;
}

// d.ddddde±dd with prec digits after the point.
std::string layoutExp(const Digits& g, int prec) {
  // Digits past prec are cut off and not rounded, so the caller must ask for enough places;
  // layoutShortest passes nd - 1, which shows them all. For d = "15", dp = 21 and prec = 1 the
  // result is "1.5e+20".
  std::string out;
  if (g.neg) out += '-';
  const int nd = static_cast<int>(g.d.size());
  out += nd == 0 ? '0' : g.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Bounds the copy by the digits that exist and by the places asked for; the second loop goes
    // on from the same i and pads with zeros.
    const int m = std::min(nd, prec + 1);
    for (; i < m; ++i) out += g.d[static_cast<size_t>(i)];
    for (; i <= prec; ++i) out += '0';
  }
  out += 'e';
  int exp = nd == 0 ? 0 : g.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits, as in "1e+06", and three from 100 on, as in "5e-324".
  // Three are enough for a double.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
  return out;
}

// ddd.ddd with prec digits after the point.
std::string layoutFixed(const Digits& g, int prec) {
  // Digits past prec are dropped without rounding, so callers pass at least nd - dp places when
  // they want the whole value.
  std::string out;
  if (g.neg) out += '-';
  const int nd = static_cast<int>(g.d.size());
  // With dp beyond the last digit, the gap up to the point is filled with zeros: d = "12" and dp =
  // 4 give "1200". With dp at zero or below there is no integer part, and a single 0 stands for
  // it.
  if (g.dp > 0) {
    const int m = std::min(nd, g.dp);
    out.append(g.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(g.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Maps place i after the point to an index in d. For d = "123", dp = -2 and prec = 5 the
      // indexes run from -2 to 2, so two zeros come before the digits and the result is "0.00123".
      // An index outside d on either side prints as zero.
      const int j = g.dp + i - 1;
      out += (j >= 0 && j < nd) ? g.d[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

// The %g layout of shortest digits: exponent form below 1e-4 and from 1e6.
std::string layoutShortest(const Digits& g) {
  // The exponent is that of the first digit, one less than dp. So 100000 (exponent 5) stays fixed
  // and 1000000 prints as "1e+06"; likewise 0.0001 stays fixed and 0.00001 prints as "1e-05". Zero
  // has dp = 0, hence exponent -1, and takes the fixed path. The max covers values such as 1200,
  // where dp exceeds nd and no places are needed.
  const int nd = static_cast<int>(g.d.size());
  const int exp = g.dp - 1;
  if (exp < -4 || exp >= 6) return layoutExp(g, nd - 1);
  return layoutFixed(g, std::max(nd - g.dp, 0));
}

// Handles the values that have no digits and reports whether it did. The float formatters call it
// before anything else, because the digit code expects a finite value. Positive infinity carries
// an explicit plus sign, and the sign of a NaN is not shown.
template <class F>
bool special(F v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- parsing

char lower(char c) { return static_cast<char>(c | 0x20); }
// ASCII digits alone; the public IsDigit covers other scripts as well. The parsers need this
// narrow one because they compute the value as c - '0'.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The shared shape of the number errors. Callers pass the text as the user gave it, sign included,
// so that the message matches the input and not the part still being parsed.
Error numError(std::string_view fn, std::string_view s, const Sentinel& cause) {
  return Errorf("strconv.{}: parsing {}: {}", fn, QuoteInput(s), cause);
}

// Whether the underscores in a number literal s each sit between digits,
// or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // A small state machine over the last thing seen. "1_000" passes; "_1", "1__0", "1_" and "1_.5"
  // fail, since an underscore must follow a digit and be followed by one. It judges underscores
  // and nothing else: other characters are recorded as '!' and left for the number parser to
  // accept or refuse.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1F" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters count as digits under a hex prefix alone, so the 'e' of a decimal exponent is not a
    // digit and "1_e5" is refused.
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned magnitude of s; range errors carry the clamped maximum so
// ParseInt can tell them apart.
struct UintParse {
  uint64_t value = 0;
  // Null on success, but also null when detail is set, so callers must look at detail before they
  // trust err or value.
  const Sentinel* err = nullptr;
  std::string detail;  // for base and bit-size errors
};

// Reads digits with no sign; a '+' or '-' here is a syntax error. The base and bit size are
// checked before any digit, and the scan returns at the first failure, so with 8 bits "300x" is a
// range error and the x is not reached.
UintParse parseUintCore(std::string_view s, int base, int bits) {
  UintParse r;
  if (s.empty()) {
    r.err = &kErrNumSyntax;
    return r;
  }
  // Both are remembered because the code below replaces base and strips the prefix: base0 decides
  // whether underscores are allowed, and underscoreOK must see the prefix to accept an underscore
  // straight after it.
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    // A prefix counts when at least one character follows it. "0x" alone therefore falls to the
    // octal branch and fails on the x. A plain leading zero also means octal, so "017" is 15 and
    // "08" is an error. For "0" the string becomes empty, the loop does not run and the result is
    // 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    r.detail = "invalid base " + std::to_string(base);
    return r;
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    r.detail = "invalid bit size " + std::to_string(bits);
    return r;
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 that is
  // 1844674407370955162. The base is known to lie in 2..36 by now, so the division cannot be by
  // zero.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // The full width needs its own case because shifting a 64-bit value by 64 is undefined.
  const uint64_t max_val =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      r.err = &kErrNumSyntax;
      return r;
    }
    if (d >= base) {
      r.err = &kErrNumSyntax;
      return r;
    }
    // Must be tested before the multiplication, since after a wrap n could look small again. The
    // test further down catches a wrap in the addition and the limit of the narrower widths: with
    // 8 bits, "300" reaches n1 = 300, above 255, and comes back as a range error with value 255.
    if (n >= cutoff) {
      r.value = max_val;
      r.err = &kErrNumRange;
      return r;
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max_val) {
      r.value = max_val;
      r.err = &kErrNumRange;
      return r;
    }
    n = n1;
  }
  // Checked once at the end over the whole literal, because the digit loop skips underscores
  // without looking at their neighbours.
  if (underscores && !underscoreOK(s0)) {
    r.err = &kErrNumSyntax;
    return r;
  }
  r.value = n;
  return r;
}

// Counts how many leading bytes agree. Only s is folded, so prefix must be given in lower case.
// Folding is limited to A-Z because setting the 0x20 bit would turn other bytes into different
// characters and could create false matches.
size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = lower(c);
    if (c != prefix[i]) return i;
  }
  return n;
}

// "inf", "infinity" (any case, optionally signed) and "nan" (unsigned);
// returns the bytes consumed, 0 when s is none of them.
size_t parseSpecial(std::string_view s, double& v) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (s[0] == 'n' || s[0] == 'N') {
    if (commonPrefixLenIgnoreCase(s, "nan") == 3) {
      v = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  } else if (s[0] != 'i' && s[0] != 'I') {
    return 0;
  }
  size_t n = commonPrefixLenIgnoreCase(rest, "infinity");
  // A partial "infinity" counts as "inf" alone. For "infin" the match is 5 long and is cut to 3,
  // so ParseFloat sees that not all of the input was consumed and reports a syntax error.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    v = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// A number literal read the way ParseFloat accepts it, rewritten for
// from_chars: no sign, no underscores, no "0x".
struct FloatLiteral {
  // Stays false until every check in readFloat has passed, so each early return there hands back a
  // failed literal. The other fields may be half filled in that case.
  bool ok = false;
  bool neg = false;
  bool hex = false;
  bool zero = true;  // every mantissa digit is zero
  // Exponent (decimal, or binary for hex) of the leading non-zero digit's
  // place plus one: the value lies in [base^(lead-1), base^lead).
  long lead = 0;
  // Bytes of the input that belong to the number. readFloat stops at the first byte that does not
  // fit and does not call that an error; ParseFloat compares this with the full length.
  size_t consumed = 0;
  std::string text;
};

// Collects the mantissa into text while tracking where the first non-zero digit and the point are,
// then reads the exponent and writes it back in plain form. "-1_000.5E+3" becomes neg with the
// text "1000.5e3".
FloatLiteral readFloat(std::string_view s) {
  FloatLiteral f;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return f;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    f.neg = true;
    ++i;
  }
  char exp_char = 'e';
  // Asks for at least one character after the prefix. "0x" by itself is read as the decimal number
  // 0 with the x left over, which then fails on its length.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    i += 2;
    exp_char = 'p';
    f.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  long nd = 0;         // digits seen
  long first_nz = -1;  // index among digits of the first non-zero one
  long dp = 0;         // digits before the point
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the number. In "1.2.3" the scan stops after "1.2", so three of five
      // bytes are consumed and ParseFloat refuses the input.
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      f.text += '.';
      continue;
    }
    if (isDigit(c) || (f.hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawdigits = true;
      if (c != '0' && first_nz < 0) first_nz = nd;
      ++nd;
      f.text += c;
      continue;
    }
    break;
  }
  if (!sawdigits) return f;
  // Without a point, every digit seen is an integer digit.
  if (!sawdot) dp = nd;
  long e = 0;
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return f;
    long esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || !isDigit(s[i])) return f;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Stops accumulating at five digits, which keeps a very long exponent from overflowing the
      // integer. The remaining digits are still consumed, so they do not become a syntax error.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (f.hex) {
    return f;  // a hexadecimal mantissa needs its exponent
  }
  if (underscores && !underscoreOK(s.substr(0, i))) return f;
  f.zero = first_nz < 0;
  // For "0.00123e5" the point follows one digit and the first non-zero digit has index 3, so lead
  // = 1 - 3 + 5 = 3, and the value 123 is below 10^3. In hex each digit is worth four bits:
  // "0x1.8p1" gives 4 * 1 + 1 = 5, and the value 3 is below 2^5. convertFloat uses the sign of
  // this to tell overflow from underflow.
  if (!f.zero) f.lead = f.hex ? 4 * (dp - first_nz) + e : (dp - first_nz) + e;
  f.text += exp_char;
  f.text += std::to_string(e);
  f.consumed = i;
  f.ok = true;
  return f;
}

// Converts directly to F, so a 32-bit parse is rounded once; going through double first could
// round twice and land on a neighbouring float. The original s is passed along for the error
// messages alone, and the sign is applied at the end because from_chars is given text without it.
template <class F>
Result<double> convertFloat(std::string_view s, const FloatLiteral& lit) {
  F v{};
  const char* first = lit.text.data();
  const char* last = first + lit.text.size();
  const auto fmt = lit.hex ? std::chars_format::hex : std::chars_format::general;
  const auto res = std::from_chars(first, last, v, fmt);
  bool overflow = false;
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small is zero.
    if (lit.lead > 0) {
      overflow = true;
    } else {
      v = 0;
    }
  } else if (res.ec != std::errc() || res.ptr != last) {
    return Unexpected(numError("ParseFloat", s, kErrNumSyntax));
  } else if (std::isinf(v)) {
    overflow = true;
  }
  double out = static_cast<double>(v);
  if (overflow) out = std::numeric_limits<double>::infinity();
  if (lit.neg) out = -out;
  if (overflow) return Unexpected(numError("ParseFloat", s, kErrNumRange));
  return out;
}

// The unit table of ParseDuration.
struct DurationUnit {
  std::string_view name;
  uint64_t ns;
};
// Names are compared exactly, byte for byte, so "H" is unknown. No entry may have the value 0,
// which ParseDuration uses to mean that nothing matched.
constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
};

// One more than the largest int64_t. The parser lets magnitudes reach it so that the most negative
// duration can be read, and refuses it for positive ones at the end.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

}  // namespace

// ---------------------------------------------------------------- durations

std::string FormatDuration(Duration d) {
  // Filled from the end towards the front, since the smallest part is the first to be known. The
  // longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the most negative value, whose magnitude does
  // not fit in int64_t.
  if (neg) u = ~u + 1;
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps an integer part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two bytes of the UTF-8 sequence go in last byte first, because the buffer is written
      // backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    // From one second up, the parts are split off from the smallest: 90500000000 ns writes ".5",
    // leaves 90, writes 30 and carries 1 minute, for "1m30.5s". Once a larger unit appears, the
    // smaller ones are kept even when zero, so an hour is "1h0m0s".
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);  // u is whole seconds now
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Reads an optional sign and then a run of number and unit pairs, adding them up in unsigned
// nanoseconds. Units may come in any order and may repeat. The error messages quote the whole
// original text, not the part that is left.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Unexpected(Errorf("time: invalid duration {}", QuoteBytes(orig))); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number accepted without a unit; it is tested after the sign, so "-0"
  // passes too.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;  // integer part, fraction digits
    double scale = 1;       // value = v + f/scale
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit still fits in 64 bits; the second
      // test then applies the real limit.
      if (v > kTwo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once the fraction is full, further digits are consumed but change neither f nor scale,
        // so the two stay in step and extra precision is dropped without an error.
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) {
      return Unexpected(Errorf("time: missing unit in duration {}", QuoteBytes(orig)));
    }
    // The unit runs up to the next digit or point, which is how "1h30m" splits into "h" and "m".
    // Anything else is taken as part of the name, so in "1h 30m" the unit is "h " with its blank
    // and is reported as unknown.
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const auto& du : kDurationUnits) {
      if (du.name == u) unit = du.ns;
    }
    if (unit == 0) {
      return Unexpected(
          Errorf("time: unknown unit {} in duration {}", QuoteBytes(u), QuoteBytes(orig)));
    }
    // Checked by division so that the product below cannot wrap. For "1.5h", v becomes
    // 3600000000000 and the fraction adds 5 * (3600000000000 / 10), giving 5400000000000 ns.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double holds every nanosecond of a fraction of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // The negation is done unsigned, so a magnitude of exactly 2^63 becomes the smallest int64_t. A
  // positive value has one less to spend, hence the check that follows.
  if (neg) return Duration{static_cast<int64_t>(~d + 1)};
  if (d > kTwo63 - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

// ---------------------------------------------------------------- strings

bool IsPrint(char32_t r) {
  // In ASCII the blank is printable and DEL is not. Above it the table decides: U+00AD falls
  // between the ranges ending at 0xAC and starting at 0xAE, so it is not printable, and U+00A0
  // lies below the first range.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                    [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return inRanges(std::begin(kLetterRanges), std::end(kLetterRanges), r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(std::begin(kDigitRanges), std::end(kDigitRanges), r);
}

// Returns a view into the same bytes, so the caller's storage must outlive the result. Input that
// is all space ends up empty in the first loop.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last sequence: step back over continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = DecodeRune(s.substr(start));
    // The decoded sequence must end exactly at the end of s. If it does not, the tail is malformed
    // UTF-8, and trimming stops rather than cutting into it.
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

// One code point of a quoted form: the quote character and the backslash
// backslashed, printable characters as they are, the C escapes, then \xhh,
// \uhhhh or \Uhhhhhhhh.
void appendQuotedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test, because the quote and the backslash are printable and would
  // otherwise be copied unescaped. Only the quote in use is escaped: a double quote inside
  // QuoteRune's single quotes stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(r));
      } else if (r < 0x10000) {
        out += "\\u";
        for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
      } else {
        out += "\\U";
        for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
      }
  }
}

}  // namespace

// Cuts long input before quoting it, so that an error message stays bounded, and appends the full
// size in bytes. The limit applies to the raw bytes; escapes can make the quoted text longer.
std::string QuoteInput(std::string_view s) {
  if (s.size() <= kQuoteInputLimit) return Quote(s);
  size_t cut = kQuoteInputLimit;
  // Back off to the first byte of the character that straddles the cut,
  // when that character is valid UTF-8 (invalid bytes are quoted one by one
  // anyway).
  size_t lead = cut;
  while (lead > 0 && lead > cut - 4 &&
         (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead < cut) {
    size_t width = DecodeRune(s.substr(lead)).second;
    // The cut moves only if a whole character really crosses it: one of three bytes starting a
    // byte before the cut ends two bytes past it, so the cut goes back by one. Otherwise the limit
    // stands.
    if (width > 1 && lead + width > cut) cut = lead;
  }
  return Quote(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // The width tells a byte that failed to decode from a genuine U+FFFD in the input, which is
    // three bytes long and is copied as it is. Escaping the raw byte keeps the original value
    // visible.
    if (width == 1 && r == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(width);
    appendQuotedRune(out, r, '"');
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and values past the Unicode range are not valid code points and have no UTF-8 form,
  // so they are shown as the replacement character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  appendQuotedRune(out, r, '\'');
  out += '\'';
  return out;
}

// Works on bytes, not characters: a micro sign comes out as \xc2\xb5 and a tab as \x09, where
// Quote would keep the first and write \t for the second. ParseDuration uses it for its messages.
std::string QuoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      appendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------- floats

std::string FormatFloat(double v) {
  std::string out;
  if (special(v, out)) return out;
  return layoutShortest(shortestDigits(v));
}

std::string FormatFloat32(float v) {
  std::string out;
  if (special(v, out)) return out;
  return layoutShortest(shortestDigits(v));
}

// Shows the shortest digits that read back to v without going to an exponent, however long that
// gets: 1e21 prints as a 1 and 21 zeros. Whole numbers get no point.
std::string FormatFloatShortestFixed(double v) {
  std::string out;
  if (special(v, out)) return out;
  const Digits g = shortestDigits(v);
  return layoutFixed(g, std::max(static_cast<int>(g.d.size()) - g.dp, 0));
}

// A negative prec means as many places as the value needs. Otherwise to_chars rounds to prec
// places itself, which layoutFixed does not do.
std::string FormatFixed(double v, int prec) {
  if (prec < 0) return FormatFloatShortestFixed(v);
  std::string out;
  if (special(v, out)) return out;
  // The integer part of a double has at most 309 digits.
  out.resize(static_cast<size_t>(prec) + 320);
  const auto res =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, prec);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

// ---------------------------------------------------------------- parsing

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  UintParse r = parseUintCore(s, base, bits);
  // Must be asked before err, which stays null for a bad base or bit size.
  if (!r.detail.empty()) {
    return Unexpected(Errorf("strconv.ParseUint: parsing {}: {}", QuoteInput(s), r.detail));
  }
  if (r.err != nullptr) return Unexpected(numError("ParseUint", s, *r.err));
  return r.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return Unexpected(numError("ParseInt", s, kErrNumSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // A second sign is not skipped here, so "+-5" fails as a syntax error, as does a sign with
  // nothing after it.
  UintParse r = parseUintCore(s, base, bits);
  if (!r.detail.empty()) {
    return Unexpected(Errorf("strconv.ParseInt: parsing {}: {}", QuoteInput(s0), r.detail));
  }
  // A range error is let through on purpose: its value is clamped to the unsigned maximum, which
  // the signed limits below reject. With 8 bits, "300" comes back as 255 and fails against 128.
  if (r.err == &kErrNumSyntax) return Unexpected(numError("ParseInt", s0, kErrNumSyntax));
  if (bits == 0) bits = 64;
  // The negative side reaches one further than the positive, so with 8 bits "-128" is accepted and
  // "128" is not. The shift relies on bits being in 1..64, which the detail check above has
  // settled.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && r.value >= cutoff) return Unexpected(numError("ParseInt", s0, kErrNumRange));
  if (neg && r.value > cutoff) return Unexpected(numError("ParseInt", s0, kErrNumRange));
  return neg ? static_cast<int64_t>(~r.value + 1) : static_cast<int64_t>(r.value);
}

// Tries the named values first and a number literal after that; either must use up the whole
// input. A bits value of 32 rounds to float precision, though the result is still returned as a
// double, and other values mean 64.
Result<double> ParseFloat(std::string_view s, int bits) {
  double v = 0;
  if (size_t n = parseSpecial(s, v); n > 0) {
    if (n != s.size()) return Unexpected(numError("ParseFloat", s, kErrNumSyntax));
    return v;
  }
  const FloatLiteral lit = readFloat(s);
  if (!lit.ok || lit.consumed != s.size()) {
    return Unexpected(numError("ParseFloat", s, kErrNumSyntax));
  }
  // Zero is answered here because its exponent carries no meaning, and so that "-0" keeps its
  // sign. It also means that convertFloat sees literals with a non-zero digit, for which lead is
  // set.
  if (lit.zero) return lit.neg ? -0.0 : 0.0;
  if (bits == 32) return convertFloat<float>(s, lit);
  return convertFloat<double>(s, lit);
}

// Accepts these exact spellings; other mixtures of case, such as "tRUE", and surrounding blanks
// are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(numError("ParseBool", s, kErrNumSyntax));
}

}  // namespace qmhub
