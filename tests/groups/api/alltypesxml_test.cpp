// Every generated type through the generic XML codec: filled values (every
// selection of every choice included) are written and read back unchanged,
// the decoded value takes all its memory from its own allocator, and
// `xmllint --schema` judges every written document against the grouping's
// schema.
//
// Left out: the types that hold a byte array (an authorization token, a
// schema download chunk), for which the generic XML codec has no text form;
// they travel in BER only.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "testing/judge.h"
#include "tests/groups/api/alltypes.h"
#include "tests/groups/api/typetestutil.h"

namespace {

using foundation::CodecCategory;
using testing_support::CountingAllocator;

const std::set<std::string> k_BYTE_ARRAY_HOLDERS = {
    "protocol::AuthorizationResponseControl",
    "metadata::Response",
    "metadata::DownloadResponse",
    "metadata::FileData",
};

struct Document {
    std::string d_grouping;
    std::string d_type;
    std::string d_text;
};

template <class T>
constexpr bool isRecord()
{
    if constexpr (api_test::isEnumeration<T>()) {
        return false;
    }
    else {
        return foundation::codecCategoryOf<T>() == CodecCategory::e_SEQUENCE ||
               foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE;
    }
}

template <class T>
void expectXmlRoundTrip(const T& value, const std::string& what, std::string* text)
{
    std::string log;
    *text = api_test::encodeXml(value, &log);
    ASSERT_FALSE(text->empty()) << what << ": " << log;
    CountingAllocator allocator;
    {
        T decoded(&allocator);
        ASSERT_EQ(0, api_test::decodeXml(*text, &decoded, &log)) << what << ": " << log << "\n"
                                                                 << *text;
        EXPECT_EQ(value, decoded) << what << "\n"
                                  << *text << "\n"
                                  << api_test::printed(value, 0, -1) << "\n"
                                  << api_test::printed(decoded, 0, -1);
        const std::vector<std::string> foreign = api_test::findForeignMemory(decoded, allocator);
        EXPECT_TRUE(foreign.empty()) << what << ": " << testing::PrintToString(foreign);
    }
    EXPECT_EQ(0u, allocator.outstanding()) << what;
}

template <class T>
void expectXmlRoundTrips(const char* grouping, const char* name, std::vector<Document>* documents)
{
    if constexpr (isRecord<T>()) {
        const std::string what = std::string(grouping) + "::" + name;
        if (k_BYTE_ARRAY_HOLDERS.count(what)) {
            return;
        }
        SCOPED_TRACE(what);
        std::string text;
        for (int seed = 0; seed < 3; ++seed) {
            T value;
            api_test::Filler(seed).fill(value);
            expectXmlRoundTrip(value, what + " seed " + std::to_string(seed), &text);
            documents->push_back({grouping, name, text});
        }
        if constexpr (foundation::codecCategoryOf<T>() == CodecCategory::e_CHOICE) {
            for (int id = 0; id < T::NUM_SELECTIONS; ++id) {
                T value;
                value.makeSelection(id);
                value.manipulateSelection([](auto& selection, const api::SelectionInfo&) {
                    api_test::Filler().fill(selection);
                    return 0;
                });
                expectXmlRoundTrip(value, what + " selection " + std::to_string(id), &text);
                documents->push_back({grouping, name, text});
            }
        }
        // A default value travels too, unless it holds a choice without a
        // selection, which XML cannot express.
        std::string log;
        text = api_test::encodeXml(T(), &log);
        if (text.empty()) {
            EXPECT_NE(std::string::npos, log.find("Undefined selection is not allowed")) << log;
        }
        else {
            expectXmlRoundTrip(T(), what + " default", &text);
            documents->push_back({grouping, name, text});
        }
    }
}

// Writes the documents into a fresh folder, one file each, and has xmllint
// validate them against the grouping's schema, to which a wrapper schema
// adds a root element for every type that has none. Returns xmllint's
// lines about the documents that fail (empty when all are valid).
std::string validateWithXmllint(const std::vector<Document>& documents)
{
    char folderTemplate[] = "/tmp/qv_api_xml_XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        return "no temporary folder";
    }
    const std::string path = folder;
    std::map<std::string, int> counts;
    for (const Document& document : documents) {
        const std::string file = path + "/" + document.d_grouping + "." + document.d_type + "." +
                                 std::to_string(counts[document.d_grouping + document.d_type]++) +
                                 ".xml";
        std::ofstream(file, std::ios::binary) << document.d_text;
    }
    const std::string script = R"(
import glob, os, subprocess, sys
import xml.etree.ElementTree as ET
XS = "{http://www.w3.org/2001/XMLSchema}"
folder, schemas = sys.argv[1], sys.argv[2]
failures = []
for grouping in sorted({os.path.basename(f).split(".")[0] for f in glob.glob(folder + "/*.xml")}):
    schema = os.path.join(schemas, grouping + ".xsd")
    root = ET.parse(schema).getroot()
    types = [n.get("name") for n in root if n.tag == XS + "complexType"]
    roots = {n.get("name") for n in root if n.tag == XS + "element"}
    wrapper = os.path.join(folder, "wrapper-" + grouping + ".xsd")
    with open(wrapper, "w") as out:
        out.write('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">\n')
        out.write('<xs:include schemaLocation="%s"/>\n' % schema)
        for name in types:
            if name not in roots:
                out.write('<xs:element name="%s" type="%s"/>\n' % (name, name))
        out.write('</xs:schema>\n')
    # An inline choice has no type of its own in the schema.
    files = sorted(f for f in glob.glob(folder + "/" + grouping + ".*.xml")
                   if os.path.basename(f).split(".")[1] in types)
    run = subprocess.run(["xmllint", "--noout", "--schema", wrapper] + files,
                         capture_output=True, text=True)
    lines = (run.stdout + run.stderr).splitlines()
    for f in files:
        if (f + " validates") not in lines:
            failures += [line for line in lines if line.startswith(f)] or [f + ": no verdict"]
    if run.returncode != 0 and not failures:
        failures.append(grouping + ": xmllint exited with %d" % run.returncode)
for line in failures:
    print(line)
)";
    std::string output;
    const std::string scriptFile = path + "/judge.py";
    std::ofstream(scriptFile) << script;
    int status = -1;
    output = testing_support::runCommand("/usr/bin/python3 " + scriptFile + " " + path + " " +
                                             QV_API_SCHEMA_DIR + " 2>&1",
                                         &status);
    testing_support::runCommand("rm -rf '" + path + "'");
    if (status != 0) {
        output += "\njudge exited with " + std::to_string(status);
    }
    return output;
}

TEST(AllGeneratedTypesXmlTest, RoundTripAndSchemaValidation)
{
    std::vector<Document> documents;
#define QV_XML_ROUND_TRIP(grouping, Type)                                                         \
    expectXmlRoundTrips<api::grouping::Type>(#grouping, #Type, &documents);
    QV_API_ALL_TYPES(QV_XML_ROUND_TRIP)
#undef QV_XML_ROUND_TRIP
    ASSERT_GT(documents.size(), 400u);
    const std::string failures = validateWithXmllint(documents);
    EXPECT_EQ("", failures);
}

}  // namespace
