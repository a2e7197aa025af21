// The language table shared by the reader (a track's three letters to the two-letter code the object
// hands out) and the writer (the two letters a caller sets back to the three Matroska stores).
#pragma once

#include <cstdint>
#include <string>

namespace koa::mkv {

struct LanguageRow {
  char three[4];
  char two[3];
};

// ISO 639-2 (bibliographic and terminology) to ISO 639-1.
inline constexpr LanguageRow kLanguages[] = {
    {"aar", "aa"}, {"abk", "ab"}, {"ave", "ae"}, {"afr", "af"}, {"aka", "ak"}, {"amh", "am"}, {"arg", "an"},
    {"ara", "ar"}, {"asm", "as"}, {"ava", "av"}, {"aym", "ay"}, {"aze", "az"}, {"bak", "ba"}, {"bel", "be"},
    {"bul", "bg"}, {"bih", "bh"}, {"bis", "bi"}, {"bam", "bm"}, {"ben", "bn"}, {"tib", "bo"}, {"bod", "bo"},
    {"bre", "br"}, {"bos", "bs"}, {"cat", "ca"}, {"che", "ce"}, {"cha", "ch"}, {"cos", "co"}, {"cre", "cr"},
    {"cze", "cs"}, {"ces", "cs"}, {"chu", "cu"}, {"chv", "cv"}, {"wel", "cy"}, {"cym", "cy"}, {"dan", "da"},
    {"ger", "de"}, {"deu", "de"}, {"div", "dv"}, {"dzo", "dz"}, {"ewe", "ee"}, {"gre", "el"}, {"ell", "el"},
    {"eng", "en"}, {"epo", "eo"}, {"spa", "es"}, {"est", "et"}, {"baq", "eu"}, {"eus", "eu"}, {"per", "fa"},
    {"fas", "fa"}, {"ful", "ff"}, {"fin", "fi"}, {"fij", "fj"}, {"fao", "fo"}, {"fre", "fr"}, {"fra", "fr"},
    {"fry", "fy"}, {"gle", "ga"}, {"gla", "gd"}, {"glg", "gl"}, {"grn", "gn"}, {"guj", "gu"}, {"glv", "gv"},
    {"hau", "ha"}, {"heb", "he"}, {"hin", "hi"}, {"hmo", "ho"}, {"scr", "hr"}, {"hrv", "hr"}, {"hat", "ht"},
    {"hun", "hu"}, {"arm", "hy"}, {"hye", "hy"}, {"her", "hz"}, {"ina", "ia"}, {"ind", "id"}, {"ile", "ie"},
    {"ibo", "ig"}, {"iii", "ii"}, {"ipk", "ik"}, {"ido", "io"}, {"ice", "is"}, {"isl", "is"}, {"ita", "it"},
    {"iku", "iu"}, {"jpn", "ja"}, {"jav", "jv"}, {"geo", "ka"}, {"kat", "ka"}, {"kon", "kg"}, {"kik", "ki"},
    {"kua", "kj"}, {"kaz", "kk"}, {"kal", "kl"}, {"khm", "km"}, {"kan", "kn"}, {"kor", "ko"}, {"kau", "kr"},
    {"kas", "ks"}, {"kur", "ku"}, {"kom", "kv"}, {"cor", "kw"}, {"kir", "ky"}, {"lat", "la"}, {"ltz", "lb"},
    {"lug", "lg"}, {"lim", "li"}, {"lin", "ln"}, {"lao", "lo"}, {"lit", "lt"}, {"lub", "lu"}, {"lav", "lv"},
    {"mlg", "mg"}, {"mah", "mh"}, {"mao", "mi"}, {"mri", "mi"}, {"mac", "mk"}, {"mkd", "mk"}, {"mal", "ml"},
    {"mon", "mn"}, {"mol", "mo"}, {"mar", "mr"}, {"may", "ms"}, {"msa", "ms"}, {"mlt", "mt"}, {"bur", "my"},
    {"mya", "my"}, {"nau", "na"}, {"nob", "nb"}, {"nde", "nd"}, {"nep", "ne"}, {"ndo", "ng"}, {"dut", "nl"},
    {"nno", "nn"}, {"nor", "no"}, {"nbl", "nr"}, {"nav", "nv"}, {"nya", "ny"}, {"oci", "oc"}, {"oji", "oj"},
    {"orm", "om"}, {"ori", "or"}, {"oss", "os"}, {"pan", "pa"}, {"pli", "pi"}, {"pol", "pl"}, {"pus", "ps"},
    {"pli", "pi"}, {"pli", "pi"}, {"pli", "pi"}, {"pli", "pi"}, {"pli", "pi"}, {"pli", "pi"}, {"por", "pt"},
    {"que", "qu"}, {"roh", "rm"}, {"run", "rn"}, {"rum", "ro"}, {"ron", "ro"}, {"rus", "ru"}, {"kin", "rw"},
    {"san", "sa"}, {"srd", "sc"}, {"snd", "sd"}, {"sme", "se"}, {"sag", "sg"}, {"hbs", "sh"}, {"sin", "si"},
    {"slo", "sk"}, {"slk", "sk"}, {"slv", "sl"}, {"smo", "sm"}, {"sna", "sn"}, {"som", "so"}, {"alb", "sq"},
    {"sqi", "sq"}, {"scc", "sr"}, {"srp", "sr"}, {"ssw", "ss"}, {"sot", "st"}, {"sun", "su"}, {"swe", "sv"},
    {"swa", "sw"}, {"tam", "ta"}, {"tel", "te"}, {"tgk", "tg"}, {"tha", "th"}, {"tir", "ti"}, {"tuk", "tk"},
    {"tgl", "tl"}, {"tsn", "tn"}, {"ton", "to"}, {"tur", "tr"}, {"tso", "ts"}, {"tat", "tt"}, {"twi", "tw"},
    {"tah", "ty"}, {"uig", "ug"}, {"ukr", "uk"}, {"urd", "ur"}, {"uzb", "uz"}, {"ven", "ve"}, {"vie", "vi"},
    {"vol", "vo"}, {"wln", "wa"}, {"wol", "wo"}, {"xho", "xh"}, {"yid", "yi"}, {"yor", "yo"}, {"zha", "za"},
    {"chi", "zh"}, {"zho", "zh"}, {"zul", "zu"}};
static_assert(sizeof(kLanguages) / sizeof(kLanguages[0]) == 213);

// The three letters Matroska stores for a two-letter code (first letter in the high byte): the first
// row of the table with those letters, which is the bibliographic form where there are two ("ger",
// "fre"); "und" for 0 or a code the table does not hold.
inline std::string MatroskaLanguage(uint16_t code) {
  for (const LanguageRow& r : kLanguages)
    if (static_cast<uint16_t>(uint8_t(r.two[0]) << 8 | uint8_t(r.two[1])) == code) return r.three;
  return "und";
}

// The two-letter code of three letters (any case), 0 when the table does not hold them ("und").
inline uint16_t LanguageCodeOf(const std::string& three) {
  if (three.size() != 3) return 0;
  std::string t = three;
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const LanguageRow& r : kLanguages)
    if (t == r.three) return static_cast<uint16_t>(uint8_t(r.two[0]) << 8 | uint8_t(r.two[1]));
  return 0;
}

}  // namespace koa::mkv
