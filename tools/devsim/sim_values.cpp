// Text to device value encoding for simulated devices (see sim_values.h).
#include "sim_values.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace devsim {

namespace {

// How the text of a type is read.
enum class Kind { kSigned, kUnsigned, kBool, kMac, kIp, kString, kEnum, kRevision, kTime, kRawOnly };

struct TypeInfo {
    const char* name;
    Kind kind;
    int width;          // bytes of one number, address or enumeration code
    bool single;        // one number, not a comma-separated list
    const char* codes;  // enumerated types: "CODE=NAME ..." with the names the service shows
};

// Indexed by type code.
const TypeInfo kTypes[kLastValueType + 1] = {
    {"EVENT", Kind::kUnsigned, 1, true, ""},
    {"INT8S", Kind::kSigned, 1, false, ""},
    {"INT8U", Kind::kUnsigned, 1, false, ""},
    {"INT16S", Kind::kSigned, 2, false, ""},
    {"INT16U", Kind::kUnsigned, 2, false, ""},
    {"INT32S", Kind::kSigned, 4, false, ""},
    {"INT32U", Kind::kUnsigned, 4, false, ""},
    {"BOOL", Kind::kBool, 1, false, ""},
    {"MAC_ADDR", Kind::kMac, 6, false, ""},
    {"IP_ADDR", Kind::kIp, 4, false, ""},
    {"STRING", Kind::kString, 0, false, ""},
    {"IPV6_ADDR", Kind::kIp, 16, false, ""},
    {"FLUP_SRC", Kind::kEnum, 4, false, "0=TFTP 1=FTP 2=L2"},
    {"NODE_NODE_TYPE", Kind::kEnum, 4, false, "1=DOMAIN_MASTER 2=END_POINT"},
    {"MPP2IGMP_PORT", Kind::kRawOnly, 0, false, ""},
    {"HW_PROD", Kind::kUnsigned, 4, true, ""},
    {"HW_REVISION", Kind::kRevision, 2, false, ""},
    {"ASIC", Kind::kSigned, 4, true, ""},
    {"POWERSAVINGMODE", Kind::kRawOnly, 0, false, ""},
    {"CONSOLE_AUTHMETHOD", Kind::kEnum, 1, false, "0=LEGACY 1=LOCAL 3=RADIUS"},
    {"FORCE_NODE", Kind::kEnum, 4, false, "0=NONE 1=DOMAIN_MASTER 2=END_POINT"},
    {"ETHIFDRIVER_SPEED", Kind::kEnum, 4, false, "0=100 1=1000 2=10 3=2500"},
    {"ETHIFDRIVER_DUPLEX", Kind::kEnum, 4, false, "1=HALF_DUPLEX 2=FULL_DUPLEX"},
    {"ETHIFDRIVER_IFACETYPE", Kind::kEnum, 4, false, "1=MII 2=SSMII 3=RGMII 4=GMII 5=SGMII"},
    {"ETHIFDRIVER_MODE", Kind::kEnum, 4, false, "1=MAC 2=PHY"},
    {"AKM_MICSIZE", Kind::kEnum, 4, false, "1=4 3=8 7=16"},
    {"UART_SPEED", Kind::kEnum, 4, false,
     "1=b150 2=b300 3=b600 4=b1200 5=b2400 6=b4800 7=b9600 8=b19k2 9=b38k4 10=b57k6 11=b115k2"},
    {"UART_DATA_SIZE", Kind::kEnum, 4, false, "1=bits5 2=bits6 3=bits7 4=bits8"},
    {"UART_STOP_BIT", Kind::kEnum, 4, false, "1=stop1 2=stop2"},
    {"UART_PARITY", Kind::kEnum, 4, false, "1=none 2=even 3=odd"},
    {"TIME", Kind::kTime, 4, false, ""},
    {"INT64U", Kind::kUnsigned, 8, false, ""},
    {"LOGFILE_PROTOCOL", Kind::kEnum, 4, false, "0=LOCAL 1=FTP"},
    {"LOGFILE_DESTINATION", Kind::kEnum, 4, false, "0=LOCAL 1=FTP"},
    {"HGF_CERTIF_VERSION", Kind::kEnum, 4, false, "0=1.1 1=1.2 2=1.3"},
    {"FEC_RATE", Kind::kEnum, 4, false, "1=1/2 2=2/3 3=5/6 4=16/18 5=20/21"},
    {"VLAN_PORT_CONFIG", Kind::kEnum, 4, false, "0=NONE 1=ACCESS 2=TRUNK"},
};

bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(
            Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

bool ParseSigned(const std::string& t, long long min, long long max, long long& v) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(t.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && v >= min && v <= max;
}

bool ParseUnsigned(const std::string& t, unsigned long long max, unsigned long long& v) {
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtoull(t.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && v <= max;
}

// The largest unsigned number of width bytes.
unsigned long long MaxUnsigned(int width) {
    return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

bool EncodeMac(const std::string& item, std::vector<uint8_t>& out) {
    unsigned v[6];
    char extra;
    if (std::sscanf(item.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &extra) != 6)
        return false;
    for (unsigned b : v) out.push_back(static_cast<uint8_t>(b));
    return true;
}

// One item of a list (or the single number) of a type; false when the text is none.
bool EncodeItem(const TypeInfo& t, const std::string& item, ByteOrder order, std::vector<uint8_t>& out) {
    long long s = 0;
    unsigned long long u = 0;
    uint8_t addr[16];
    switch (t.kind) {
        case Kind::kSigned:
            if (!ParseSigned(item, -(1LL << (8 * t.width - 1)), (1LL << (8 * t.width - 1)) - 1, s))
                return false;
            PutUint(out, static_cast<uint64_t>(s), t.width, order);
            return true;
        case Kind::kUnsigned:
            if (!ParseUnsigned(item, MaxUnsigned(t.width), u)) return false;
            PutUint(out, u, t.width, order);
            return true;
        case Kind::kBool:
            if (item != "YES" && item != "1" && item != "NO" && item != "0") return false;
            out.push_back(item == "YES" || item == "1" ? 1 : 0);
            return true;
        case Kind::kMac:
            return EncodeMac(item, out);
        case Kind::kIp:
            if (inet_pton(t.width == 4 ? AF_INET : AF_INET6, item.c_str(), addr) != 1) return false;
            out.insert(out.end(), addr, addr + t.width);
            return true;
        default:
            return false;
    }
}

// Why an item of a list type was refused.
std::string ItemError(const TypeInfo& t, const std::string& item) {
    const std::string quoted = "\"" + item + "\"";
    switch (t.kind) {
        case Kind::kBool:
            return quoted + " is not YES or NO";
        case Kind::kMac:
            return quoted + " is not a MAC address";
        case Kind::kIp:
            return quoted + " is not an " + t.name;
        default:
            return quoted + " is not a valid " + t.name + " number";
    }
}

bool EncodeTime(const std::string& text, ByteOrder order, std::vector<uint8_t>& out, std::string* error) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char day[4] = {0}, month[4] = {0};
    int mday = 0, hour = 0, min = 0, sec = 0, year = 0;
    char extra;
    if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %d%c", day, month, &mday, &hour, &min, &sec, &year,
                    &extra) != 7)
        return Fail(error, "TIME must read like \"Tue Jan 2 03:04:05 2024\"");
    int wday = -1, mon = -1;
    for (int i = 0; i < 7; ++i)
        if (std::strcmp(day, days[i]) == 0) wday = i;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, months[i]) == 0) mon = i;
    if (wday < 0 || mon < 0 || year < 1900 || year > 9999)
        return Fail(error, "TIME: unknown day or month name, or year out of range");
    const int fields[9] = {sec, min, hour, mday, mon, year - 1900, wday, 0, 0};
    for (int f : fields) PutUint(out, static_cast<uint32_t>(f), 4, order);
    return true;
}

bool EncodeRevision(const std::string& text, ByteOrder order, std::vector<uint8_t>& out, std::string* error) {
    size_t us = text.find('_');
    unsigned long long a = 0, b = 0;
    if (us == std::string::npos || !ParseUnsigned(text.substr(0, us), 0xFFFF, a) ||
        !ParseUnsigned(text.substr(us + 1), 0xFFFF, b))
        return Fail(error, "HW_REVISION must read A_B");
    // Shown as A_B: big-endian devices report A first, little-endian ones
    // report the field shown first at offset 2.
    PutUint(out, order == ByteOrder::Big ? a : b, 2, order);
    PutUint(out, order == ByteOrder::Big ? b : a, 2, order);
    return true;
}

// An enumerated type: one of its names, or its code as a number.
bool EncodeEnum(const TypeInfo& t, const std::string& text, ByteOrder order, std::vector<uint8_t>& out,
                std::string* error) {
    std::istringstream codes(t.codes);
    std::string entry;
    while (codes >> entry) {
        const size_t eq = entry.find('=');
        if (entry.substr(eq + 1) == text) {
            PutUint(out, std::strtoul(entry.c_str(), nullptr, 10), t.width, order);
            return true;
        }
    }
    unsigned long long code = 0;
    if (!ParseUnsigned(text, MaxUnsigned(t.width), code))
        return Fail(error, "\"" + text + "\" is no name of " + t.name);
    PutUint(out, code, t.width, order);
    return true;
}

}  // namespace

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool AppendHex(const std::string& digits, std::vector<uint8_t>& out) {
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

int ValueTypeFromName(const std::string& name) {
    for (int i = 0; i <= kLastValueType; ++i)
        if (name == kTypes[i].name) return i;
    unsigned long long code = 0;
    if (ParseUnsigned(name, kLastValueType, code)) return static_cast<int>(code);
    return -1;
}

const char* ValueTypeName(int type) {
    return type >= 0 && type <= kLastValueType ? kTypes[type].name : "?";
}

bool EncodeValue(int type, const std::string& rawText, ByteOrder order, std::vector<uint8_t>& out,
                 std::string* error) {
    out.clear();
    if (type < 0 || type > kLastValueType) return Fail(error, "unknown type");
    const TypeInfo& t = kTypes[type];
    // Text values keep their blanks; everything else is read trimmed.
    const std::string text = t.kind == Kind::kString ? rawText : Trim(rawText);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!AppendHex(text.substr(2), out)) return Fail(error, "bad raw hex \"" + text + "\"");
        return true;
    }
    switch (t.kind) {
        case Kind::kString:
            out.assign(text.begin(), text.end());
            return true;
        case Kind::kRevision:
            return EncodeRevision(text, order, out, error);
        case Kind::kTime:
            return EncodeTime(text, order, out, error);
        case Kind::kEnum:
            return EncodeEnum(t, text, order, out, error);
        case Kind::kRawOnly:
            if (text.empty()) return true;
            return Fail(error, std::string(t.name) + " takes raw hex (0x...) only");
        default:
            break;
    }
    if (t.single && text.find(',') != std::string::npos)
        return Fail(error, std::string(t.name) + " takes one number");
    if (t.single && text.empty()) return Fail(error, std::string(t.name) + " needs a number");
    if (text.empty()) return true;  // an empty list
    for (const std::string& item : SplitList(text))
        if (!EncodeItem(t, item, order, out)) return Fail(error, ItemError(t, item));
    return true;
}

bool ParseParamLine(const std::string& line, ByteOrder order, ParamLine& out, std::string* error) {
    std::string t = Trim(line);
    size_t nameEnd = t.find_first_of(" \t");
    if (nameEnd == std::string::npos) return Fail(error, "expected NAME TYPE VALUE");
    std::string name = t.substr(0, nameEnd);
    size_t typeStart = t.find_first_not_of(" \t", nameEnd);
    size_t typeEnd = t.find_first_of(" \t", typeStart);
    std::string typeName =
        t.substr(typeStart, typeEnd == std::string::npos ? std::string::npos : typeEnd - typeStart);
    std::string value;
    if (typeEnd != std::string::npos) {
        size_t valueStart = t.find_first_not_of(" \t", typeEnd);
        if (valueStart != std::string::npos) value = t.substr(valueStart);
    }
    int type = ValueTypeFromName(typeName);
    if (type < 0) return Fail(error, "unknown type " + typeName);
    ParamLine entry;
    entry.name = std::move(name);
    entry.type = type;
    std::string why;
    if (!EncodeValue(type, value, order, entry.value, &why)) return Fail(error, entry.name + ": " + why);
    out = std::move(entry);
    return true;
}

}  // namespace devsim
