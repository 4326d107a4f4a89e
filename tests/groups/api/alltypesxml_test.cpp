// Every generated type through the generic XML codec: filled values (every
// selection of every choice included) are written and read back unchanged,
// the decoded value takes all its memory from its own allocator, and
// `xmllint --schema` judges every written document against the grouping's
// schema.
//
// Left out: the types that hold a byte array (an authorization token, a
// schema download chunk), for which the generic XML codec has no text form;
// they travel in BER only. The round trips run over the parts of the type
// list (alltypeschecks.h), each compiled in its own unit.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/judge.h"
#include "tests/groups/api/alltypeschecks.h"

namespace {

const std::set<std::string> k_BYTE_ARRAY_HOLDERS = {
    "protocol::AuthorizationResponseControl",
    "metadata::Response",
    "metadata::DownloadResponse",
    "metadata::FileData",
};

}  // namespace

bool api_test::isByteArrayHolder(const std::string& qualifiedName)
{
    return k_BYTE_ARRAY_HOLDERS.count(qualifiedName) != 0;
}

namespace {

// Writes the documents into a fresh folder, one file each, and has xmllint
// validate them against the grouping's schema, to which a wrapper schema
// adds a root element for every type that has none. Returns xmllint's
// lines about the documents that fail (empty when all are valid).
std::string validateWithXmllint(const std::vector<api_test::Document>& documents)
{
    char folderTemplate[] = "/tmp/qv_api_xml_XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (!folder) {
        return "no temporary folder";
    }
    const std::string path = folder;
    std::map<std::string, int> counts;
    for (const api_test::Document& document : documents) {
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
    QV_API_SKIP_UNLESS_TYPE_WIDE();
    std::vector<api_test::Document> documents;
    api_test::checkAllTypes(api_test::TypeCheck::e_XML_ROUND_TRIP, &documents);
    ASSERT_GT(documents.size(), 400u);
    const std::string failures = validateWithXmllint(documents);
    EXPECT_EQ("", failures);
}

}  // namespace
