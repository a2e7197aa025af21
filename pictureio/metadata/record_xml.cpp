// The metadata XML: built from the record, and taken back into it.
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "common/xml/xml.h"
#include "pictureio/metadata/record.h"

namespace {

// No denominator gives an empty text and a 0 numerator gives "0"; otherwise the numbers as they
// are, unreduced: 1/250 gives "1/250".
std::string Fraction(int32_t n, int32_t d) {
  if (d == 0) return {};
  if (n == 0) return "0";
  return std::to_string(n) + "/" + std::to_string(d);
}

std::string OneDecimal(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// A whole fraction (1/n or n/(k n)) as a fraction, anything else as a decimal.
std::string Time(double n, double d, int32_t raw_n, int32_t raw_d) {
  // A numerator that divides the denominator keeps the fraction: 10/2500 stays "10/2500".
  // Otherwise a decimal: 28/10 gives "2.8", 0/1 gives "0.0". A zero denominator with a nonzero
  // numerator takes the first branch and yields an empty text, so the next line is reached only
  // for 0/0.
  if (n == 1 || (n != 0 && std::fmod(d, n) == 0)) return Fraction(raw_n, raw_d);
  if (d == 0) return "0";
  return OneDecimal(n / d);
}

const char* ExposureProgramText(int v) {
  static const char* const kTexts[] = {"Not Defined",
                                       "Manual",
                                       "Normal program",
                                       "Aperture priority",
                                       "Shutter priority",
                                       "Creative program (Slow speed)",
                                       "Action program (High speed)",
                                       "Portrait mode",
                                       "Landscape mode"};
  // Codes outside 0 to 8 give an empty text.
  return v >= 0 && v <= 8 ? kTexts[v] : "";
}

const char* MeteringText(int v) {
  static const char* const kTexts[] = {"Unknown", "Average", "Center-weighted average", "Spot", "Multi-spot",
                                       "Pattern", "Partial"};
  // Codes outside 0 to 6 give an empty text.
  return v >= 0 && v <= 6 ? kTexts[v] : "";
}

const char* FlashText(int v) {
  static const std::pair<int, const char*> kTexts[] = {
      {0, "No Flash"},
      {1, "Fired"},
      {5, "Fired, Return not detected"},
      {7, "Fired, Return detected"},
      {8, "On, Did not fire"},
      {9, "On, Fired"},
      {13, "On, Return not detected"},
      {15, "On, Return detected"},
      {16, "Off, Did not fire"},
      {20, "Off, Did not fire, Return not detected"},
      {24, "Auto, Did not fire"},
      {25, "Auto, Fired"},
      {29, "Auto, Fired, Return not detected"},
      {31, "Auto, Fired, Return detected"},
      {32, "No flash function"},
      {48, "Off, No flash function"},
      {65, "Fired, Red-eye reduction"},
      {69, "Fired, Red-eye reduction, Return not detected"},
      {71, "Fired, Red-eye reduction, Return detected"},
      {73, "On, Red-eye reduction"},
      {77, "On, Red-eye reduction, Return not detected"},
      {79, "On, Red-eye reduction, Return detected"},
      {80, "Off, Red-eye reduction"},
      {88, "Auto, Did not fire, Red-eye reduction"},
      {89, "Auto, Fired, Red-eye reduction"},
      {93, "Auto, Fired, Red-eye reduction, Return not detected"},
      {95, "Auto, Fired, Red-eye reduction, Return detected"},
  };
  // A linear search; codes not listed give an empty text.
  for (const auto& [code, text] : kTexts) {
    if (code == v) return text;
  }
  return "";
}

// Text up to its first NUL, escaped; control characters no XML parser accepts become '?'.
void WriteEscapedNode(CXmlWriter& writer, std::string_view name, const std::string& text) {
  std::string escaped;
  for (char c : std::string_view(text.c_str())) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        // The unsigned cast keeps bytes of 0x80 and above, such as parts of UTF-8 characters, from
        // being taken as control characters.
        escaped += static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c;
        break;
    }
  }
  writer.WriteNode(name, escaped);
}

void WriteInt(CXmlWriter& writer, std::string_view name, int32_t value) {
  writer.WriteNode(name, value, 10, "", "");
}

// The decimal integer at the start of a text: leading blanks and one sign allowed, 0 without digits.
int16_t ParseNumber(const std::string& text) {
  // Unsigned arithmetic wraps rather than overflowing, and the result is taken modulo 65536: "-5"
  // gives -5, "70000" gives 4464, "abc" gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  if (negative) v = 0u - v;
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

}  // namespace

const std::string& CMetaDataRecord::BuildXml() {
  CXmlWriter w;
  w.WriteNodeBegin("MetaData");
  WriteEscapedNode(w, "Title", Title);
  WriteEscapedNode(w, "Author", Author);
  WriteEscapedNode(w, "Description", Description);
  w.WriteNodeBegin("DateTime");
  WriteInt(w, "Year", Year);
  WriteInt(w, "Month", Month);
  WriteInt(w, "Day", Day);
  WriteInt(w, "Hour", Hour);
  WriteInt(w, "Minute", Minute);
  WriteInt(w, "Second", Second);
  WriteEscapedNode(w, "Summary", Summary);
  w.WriteNodeEnd("DateTime");
  WriteEscapedNode(w, "Copyright", Copyright);
  WriteEscapedNode(w, "Disclaimer", Disclaimer);
  WriteEscapedNode(w, "Comment", Comment);
  WriteEscapedNode(w, "EquipmentType", EquipmentType);
  WriteEscapedNode(w, "EquipmentModel", EquipmentModel);
  w.WriteNodeBegin("JobTime");
  WriteInt(w, "Hour", JobHour);
  WriteInt(w, "Minute", JobMinute);
  WriteInt(w, "Second", JobSecond);
  w.WriteNodeEnd("JobTime");
  WriteEscapedNode(w, "JobName", JobName);
  WriteEscapedNode(w, "SoftwareID", SoftwareID);
  WriteInt(w, "VersionNumber", VersionNumber);
  WriteEscapedNode(w, "VersionLetter", VersionLetter);
  WriteEscapedNode(w, "HostComputer", HostComputer);
  WriteEscapedNode(w, "Warning", Warning);
  WriteEscapedNode(w, "DocumentName", DocumentName);
  WriteEscapedNode(w, "PageName", PageName);
  WriteInt(w, "PageNumber", PageNumber);
  WriteInt(w, "PagesCount", PagesCount);
  // Takes the value's bits as unsigned, so -1 becomes 4294967295; ShutterSpeed below is passed
  // signed instead.
  const auto u = [](int32_t v) { return static_cast<double>(static_cast<uint32_t>(v)); };
  WriteEscapedNode(w, "ExposureTime",
                   Time(u(ExposureTime.Numerator), u(ExposureTime.Denominator), ExposureTime.Numerator,
                        ExposureTime.Denominator));
  WriteEscapedNode(w, "ExposureCompensation",
                   Fraction(ExposureCompensation.Numerator, ExposureCompensation.Denominator));
  WriteEscapedNode(w, "ExposureProgram", ExposureProgramText(ExposureProgram));
  WriteEscapedNode(w, "ShutterSpeed",
                   Time(ShutterSpeed.Numerator, ShutterSpeed.Denominator, ShutterSpeed.Numerator,
                        ShutterSpeed.Denominator));
  WriteEscapedNode(w, "LensAperture", Fraction(LensAperture.Numerator, LensAperture.Denominator));
  {
    const double d = u(FocalLength.Denominator);
    // Rounded to the nearest whole number: 71/2 gives 36, 35/1 gives 35; no denominator gives 0.
    WriteInt(w, "FocalLength",
             d == 0 ? 0 : static_cast<int32_t>(std::floor(u(FocalLength.Numerator) / d + 0.5)));
  }
  {
    const double d = u(FNumber.Denominator);
    // 28/10 gives "2.8"; no denominator gives "0".
    WriteEscapedNode(w, "FNumber", d == 0 ? std::string("0") : OneDecimal(u(FNumber.Numerator) / d));
  }
  WriteInt(w, "ISOSpeed", ISOSpeed);
  WriteEscapedNode(w, "MeteringMode", MeteringText(MeteringMode));
  WriteEscapedNode(w, "FlashMode", FlashText(FlashMode));
  // Read unsigned so that the 16-bit value 0xFFFF, held as -1, matches 65535.
  const uint16_t space = static_cast<uint16_t>(ColorSpace);
  WriteEscapedNode(w, "ColorSpace", space == 1 ? "sRGB" : space == 65535 ? "Uncalibrated" : "");
  WriteInt(w, "BitDepth", BitDepth);
  // BitDepth and MultiPageImage are written, but ParseXml takes neither back.
  WriteInt(w, "MultiPageImage", MultiPageImage);
  w.WriteNodeEnd("MetaData");
  // The writer leaves out what it has no memory for; a text with holes is not the record's.
  if (w.OutOfMemory()) throw std::bad_alloc();
  // XmlText keeps the text; the returned reference is to this member.
  XmlText = w.Text();
  return XmlText;
}

void CMetaDataRecord::ParseXml(const std::string& xml) {
  // Taken into a copy and moved in at the end: memory running out part way leaves the record as
  // it was rather than half of the new text in it.
  CMetaDataRecord taken = *this;
  CXmlReader reader;
  reader.FromXmlString(xml);
  // Every field restarts at the document's first child.
  auto value = [&](std::string_view name, std::string_view child = {}) {
    reader.ReadRootNode();
    reader.ReadNode(name);
    if (!child.empty()) reader.ReadNode(child);
    return reader.ReadValueString("");
  };
  auto number = [&](std::string_view name, std::string_view child = {}) {
    return ParseNumber(value(name, child));
  };
  // Fields not read below, such as the exposure fields, BitDepth and MultiPageImage, keep the
  // record's values through the copy.
  taken.Title = value("Title");
  taken.Author = value("Author");
  taken.Description = value("Description");
  // Numbers go through ParseNumber, so an empty text gives 0.
  taken.Year = number("DateTime", "Year");
  taken.Month = number("DateTime", "Month");
  taken.Day = number("DateTime", "Day");
  taken.Hour = number("DateTime", "Hour");
  taken.Minute = number("DateTime", "Minute");
  taken.Second = number("DateTime", "Second");
  taken.Summary = value("DateTime", "Summary");
  taken.Copyright = value("Copyright");
  taken.Disclaimer = value("Disclaimer");
  taken.Comment = value("Comment");
  taken.EquipmentType = value("EquipmentType");
  taken.EquipmentModel = value("EquipmentModel");
  taken.JobHour = number("JobTime", "Hour");
  taken.JobMinute = number("JobTime", "Minute");
  taken.JobSecond = number("JobTime", "Second");
  taken.JobName = value("JobName");
  taken.SoftwareID = value("SoftwareID");
  taken.VersionNumber = number("VersionNumber");
  taken.VersionLetter = value("VersionLetter");
  taken.HostComputer = value("HostComputer");
  taken.Warning = value("Warning");
  taken.DocumentName = value("DocumentName");
  taken.PageName = value("PageName");
  taken.PageNumber = number("PageNumber");
  taken.PagesCount = number("PagesCount");
  // A read that failed for want of memory would empty a field the text holds.
  if (reader.OutOfMemory()) throw std::bad_alloc();
  *this = std::move(taken);
}
