#ifndef GROUPS_API_WIRE_USERAGENTINFO_H
#define GROUPS_API_WIRE_USERAGENTINFO_H

// `UserAgentInfo`: the client's description of itself (library and
// version, the process that runs it and the operating system) as
// (section, key, value) entries, encoded into one text of two levels:
//
//     <section>=<key>:<value>;<key>:<value>&<section>=<key>:<value>...
//
// Sections keep the order in which they were created and entries the order
// in which they were added; a key may occur more than once in a section and
// every entry is written. With escaping on, the characters that would break
// this structure are written as "?" and their code in two upper-case
// hexadecimal digits:
//
//     level                    keys       values
//     inner (entries)          : ; ? %    : ; ? %
//     outer (sections)         = & ? %    = &
//
// Each level escapes once, so the inner level's escape sequences pass the
// outer level unchanged. With escaping off nothing is escaped.
//
// `addDefaults` adds the process id, the executable path, the command line,
// the host name and the operating system's name, version and service-pack
// text; what the system does not tell is left out (logged at DEBUG). The
// command line never carries a secret: the value of every option whose name
// contains "password", "pwd", "secret", "key" or "token" (any letter case),
// given as the next argument or after "=", is replaced by "****".

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/platform/systemdescription.h"

namespace qvlink::api {

// The facts `UserAgentInfo::addDefaults` writes. An empty text (or an empty
// argument list) stands for a fact the system did not tell.
struct UserAgentDefaults {
    int d_processId = 0;
    std::string d_processName;              // the executable's full path
    std::vector<std::string> d_arguments;   // the program first
    std::string d_hostName;
    bool d_hasOperatingSystem = false;
    foundation::platform::OperatingSystemVersion d_operatingSystem;

    // The facts of the running process and machine.
    static UserAgentDefaults collect();
};

class UserAgentInfo {
  public:
    explicit UserAgentInfo(foundation::Allocator* allocator = nullptr);
    ~UserAgentInfo();
    UserAgentInfo(const UserAgentInfo&) = delete;
    UserAgentInfo& operator=(const UserAgentInfo&) = delete;

    // Appends (key, value) to `section`, created after the existing
    // sections when it does not exist yet. Always 0.
    int add(std::string_view key, std::string_view value, std::string_view section);

    // Adds, in this order, to "UserAgent": "Pid", "Pname", "CmdLine",
    // "Hostname"; to "OS": "Name", "Version" ("<major>.<minor>"), "Patch".
    // The first form asks the system (`UserAgentDefaults::collect`).
    void addDefaults();
    void addDefaults(const UserAgentDefaults& defaults);

    // Writes the text to `out`; `errorStream` receives nothing. Always 0.
    int encode(std::ostream& out, std::ostream& errorStream, bool escape) const;

    // The arguments joined by single blanks, the value of every secret
    // option replaced by "****" (the program, the first argument, is kept
    // as it is).
    static std::string maskedCommandLine(const std::vector<std::string>& arguments);

  private:
    using String = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;
    struct Entry {
        String d_key;
        String d_value;
    };
    using EntryList = std::vector<Entry, foundation::StlAllocator<Entry>>;
    struct Section {
        String d_name;
        EntryList d_entries;
    };
    using SectionList = std::vector<Section, foundation::StlAllocator<Section>>;
    // Section name -> index in the creation order.
    using SectionIndex =
        std::map<String, std::size_t, std::less<>,
                 foundation::StlAllocator<std::pair<const String, std::size_t>>>;

    foundation::Allocator* d_allocator_p;
    SectionList d_sections;
    SectionIndex d_sectionIndex;
};

}  // namespace qvlink::api

#endif
