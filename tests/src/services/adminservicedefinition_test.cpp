// The embedded admin service definition as text: the constant is the data
// file byte for byte with its NUL, xmllint accepts it against the
// service-definition format's schema and counts its events and types, and
// Python's ElementTree reads from it the events with their ids and
// properties, the categories with their alternatives and every sequence
// type's elements with their occurrences, as the admin tables say.

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/services/adminserviceholder.h"
#include "testing/judge.h"
#include "tests/src/services/adminservicetables.h"

namespace qvlink::adminservicedefinitionTest {
namespace {

namespace tables = adminservicetables;

std::string embeddedText()
{
    return std::string(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
}

// A temporary file holding the embedded text; removed with the object.
class EmbeddedFile {
  public:
    EmbeddedFile()
    {
        char path[] = "/tmp/qv_admindef_XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
        }
        d_path = path;
        std::ofstream(d_path, std::ios::binary) << embeddedText();
    }
    ~EmbeddedFile() { ::unlink(d_path.c_str()); }
    EmbeddedFile(const EmbeddedFile&) = delete;
    EmbeddedFile& operator=(const EmbeddedFile&) = delete;

    const std::string& path() const { return d_path; }

  private:
    std::string d_path;
};

// What a Python script prints about the embedded text, which it reads as
// `root` (the root element, from the file named `path`) with ElementTree;
// "failed: " and the output when the script fails.
std::string readByElementTree(const std::string& script)
{
    const EmbeddedFile file;
    std::string output;
    const bool ran = testing_support::runPython("import xml.etree.ElementTree as ET\n"
                                                "path = '" + file.path() + "'\n"
                                                "root = ET.parse(path).getroot()\n" + script,
                                                &output);
    return ran ? output : "failed: " + output;
}

TEST(AdminServiceDefinitionTextTest, ConstantIsTheDataFileWithItsNul)
{
    std::ifstream in(QV_ADMIN_DEFINITION_XML, std::ios::binary);
    ASSERT_TRUE(in) << QV_ADMIN_DEFINITION_XML;
    std::ostringstream file;
    file << in.rdbuf();

    EXPECT_EQ(file.str(), embeddedText());
    EXPECT_EQ('\0', g_adminServiceDefinitionText[g_adminServiceDefinitionLength]);
    EXPECT_EQ(g_adminServiceDefinitionLength, std::strlen(g_adminServiceDefinitionText));
    EXPECT_EQ(0, std::strncmp(g_adminServiceDefinitionText, "<?xml", 5));
}

TEST(AdminServiceDefinitionTextTest, XmllintValidatesAndCounts)
{
    const EmbeddedFile file;
    int status = -1;
    const std::string verdict = testing_support::runCommand(
        "xmllint --noout --schema '" + std::string(QV_API_SCHEMA_DIR) +
            "/servicedefinition.xsd' '" + file.path() + "' 2>&1",
        &status);
    EXPECT_EQ(0, status) << verdict;

    const struct {
        const char* path;
        const char* count;
    } k_COUNTS[] = {
        {"/ServiceDefinition/service/event", "49"},
        {"/ServiceDefinition/schema/sequenceType", "63"},
        {"/ServiceDefinition/schema/choiceType", "10"},
        {"/ServiceDefinition/service", "1"},
        {"/ServiceDefinition/service/operation", "0"},
        {"/ServiceDefinition/service/property", "0"},
        {"/ServiceDefinition/schema/simpleType", "0"},
        {"/ServiceDefinition/schema/enumerationType", "0"},
        {"/ServiceDefinition/schema/@*", "0"},
        {"//element/@id", "0"},
        {"//element/alternateId", "0"},
        {"//@status", "0"},
    };
    for (const auto& entry : k_COUNTS) {
        std::string count = testing_support::runCommand(
            "xmllint --xpath 'count(" + std::string(entry.path) + ")' '" + file.path() + "' 2>&1");
        while (!count.empty() && count.back() == '\n') {
            count.pop_back();
        }
        EXPECT_EQ(entry.count, count) << entry.path;
    }
}

// The root, the service element and its attributes as ElementTree reads
// them; the root declares the schema-instance namespace and no other.
TEST(AdminServiceDefinitionTextTest, RootAndServiceAttributes)
{
    const std::string output = readByElementTree(
        "ns = [n for _, n in ET.iterparse(path, events=['start-ns'])]\n"
        "s = root.find('service')\n"
        "print(root.tag, sorted(root.attrib.items()), ns)\n"
        "print(sorted(s.attrib.items()))\n"
        "for tag in ('defaultServiceId', 'publisherSupportsRecap',\n"
        "            'authoritativeSourceSupportsRecap'):\n"
        "    print(tag, s.find(tag).text)\n"
        "print(bool(s.find('description').text.strip()))\n");
    EXPECT_EQ("ServiceDefinition [('name', 'admin'), ('version', '1.0.5.17')] "
              "[('xsi', 'http://www.w3.org/2001/XMLSchema-instance')]\n"
              "[('name', '//kvr/admin'), ('version', '1.0.5.17')]\n"
              "defaultServiceId 0\n"
              "publisherSupportsRecap false\n"
              "authoritativeSourceSupportsRecap true\n"
              "True\n",
              output);
}

TEST(AdminServiceDefinitionTextTest, EventsWithIdsAndProperties)
{
    const std::string output = readByElementTree(
        "for e in root.find('service').findall('event'):\n"
        "    props = ''.join(' %s=%s' % (p.get('name'), p.get('value'))\n"
        "                    for p in e.findall('property'))\n"
        "    ids = ','.join(i.text for i in e.findall('eventId'))\n"
        "    print('%s %s %s%s' % (e.get('name'), e.get('eventType'), ids, props))\n");
    std::string expected;
    for (const tables::EventDefinition& event : tables::k_EVENTS) {
        expected += tables::eventLine(event) + "\n";
    }
    EXPECT_EQ(expected, output);
}

// Every category with its alternatives in order, each alternative an
// element of the sequence type of its own name that occurs once.
TEST(AdminServiceDefinitionTextTest, CategoriesAndTheirAlternatives)
{
    const std::string output = readByElementTree(
        "for c in root.find('schema').findall('choiceType'):\n"
        "    alts = []\n"
        "    for e in c.findall('element'):\n"
        "        same = e.get('type') == e.get('name')\n"
        "        once = e.get('minOccurs') is None and e.get('maxOccurs') is None\n"
        "        alts.append(e.get('name') + ('' if same and once else '!'))\n"
        "    print(c.get('name') + ': ' + ' '.join(alts))\n");
    std::string expected;
    for (const tables::Category& category : tables::k_CATEGORIES) {
        expected += std::string(category.name) + ": " + category.alternatives + "\n";
    }
    EXPECT_EQ(expected, output);
}

// Every sequence type with its elements, their types and occurrences in
// order, and the one alternate name.
TEST(AdminServiceDefinitionTextTest, SequenceTypesAndTheirElements)
{
    const std::string output = readByElementTree(
        "OCCURS = {(None, None): 'once', ('0', '1'): 'optional',\n"
        "          ('0', 'unbounded'): 'list', ('1', 'unbounded'): 'more'}\n"
        "lines = []\n"
        "for t in root.find('schema').findall('sequenceType'):\n"
        "    elems = []\n"
        "    for e in t.findall('element'):\n"
        "        occ = OCCURS.get((e.get('minOccurs'), e.get('maxOccurs')), '?')\n"
        "        alt = ''.join('/' + a.text for a in e.findall('alternateName'))\n"
        "        elems.append('%s%s:%s:%s' % (e.get('name'), alt, e.get('type'), occ))\n"
        "    lines.append(t.get('name') + '=' + ','.join(elems))\n"
        "print('\\n'.join(sorted(lines)))\n");
    EXPECT_EQ(tables::sortedSequenceTypeLines(), output);
}

}  // namespace
}  // namespace qvlink::adminservicedefinitionTest
