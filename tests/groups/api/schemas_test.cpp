// The schemas as XML schemas: `xmllint --schema` accepts messages laid out
// as the types say and refuses the ones that break them; and the generator
// refuses a schema it cannot turn into types, with a message that names the
// fault, writing nothing; given several sources, it spreads the same
// definitions over them.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/judge.h"

namespace {

// A file in a folder of its own that is removed with it.
class TemporaryFolder {
  public:
    // `mkdtemp` writes the name it has chosen over the six X's, so the path must be an array that
    // can be changed, not a pointer to a literal. When no folder can be made it returns null, and
    // the empty path records that.
    TemporaryFolder()
    {
        char path[] = "/tmp/qv_api_schema_XXXXXX";
        d_path = ::mkdtemp(path) ? path : "";
    }
    // Removes the folder with everything in it, including files and subfolders the generator has
    // added. The command is run only for a folder that was really made. Pass the object by
    // reference: a copy would remove the folder at its own end while the original is still using
    // it.
    ~TemporaryFolder()
    {
        if (!d_path.empty()) {
            testing_support::runCommand("rm -rf '" + d_path + "'");
        }
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string file = d_path + "/" + name;
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file. The text is therefore complete on disk before the path is returned and handed to
        // another program.
        std::ofstream(file) << text;
        return file;
    }
    const std::string& path() const { return d_path; }

  private:
    // Empty when the folder could not be made.
    std::string d_path;
};

// 0 when xmllint finds the document valid against the schema.
int validate(const std::string& schema, const std::string& document, std::string* output)
{
    // Must outlive the command below, which reads the message from this folder. It is removed when
    // the function returns, after xmllint has ended.
    TemporaryFolder folder;
    const std::string file = folder.write("message.xml", document);
    // Starts as a failure, so that only a status of 0 reported by the command counts as valid. The
    // command also sends its error stream to the captured output, since xmllint writes its verdict
    // there.
    int status = -1;
    *output = testing_support::runCommand("xmllint --noout --schema '" + std::string(QV_API_SCHEMA_DIR) +
                                              "/" + schema + "' '" + file + "' 2>&1",
                                          &status);
    return status;
}

// One document and the verdict expected for it.
struct Message {
    // The schema's file name inside QV_API_SCHEMA_DIR.
    const char* d_schema;
    // Says what the document tries; it is printed when the verdict is not the expected one.
    const char* d_what;
    bool d_valid;
    const char* d_document;
};

// Several limits are met from both sides: a port of 65535 passes and 65536 fails, a tavnum of
// 18446744073709551615 (2^64 - 1) passes and one more fails, a resolve reason of 2 passes and 3
// fails, an address type of 3 passes and 4 or -1 fails. Others break the order of elements, a
// choice, or the letter case of an enumerator. Give a refused message a single fault: the test
// sees only that validation failed, not which rule refused it, so a second fault would hide that
// the first is no longer noticed.
const Message k_MESSAGES[] = {
    {"token.xsd", "a token request with every part", true, R"(<Request>
  <GenerateTokenRequest>
    <IpAddress>10.1.2.3</IpAddress>
    <UserInfo><LogonInfo><UserName>jdoe</UserName><DomainName>CORP</DomainName></LogonInfo></UserInfo>
    <AppInfo><AppNameAndKey><AppName>tolvane</AppName><Key>k</Key></AppNameAndKey></AppInfo>
    <AddressInfo><deviceAddress>10.1.2.3</deviceAddress><addressType>1</addressType></AddressInfo>
    <AddressInfo><deviceAddress>10.9.9.9</deviceAddress><addressType>3</addressType></AddressInfo>
    <UserSpecifiedAddress>10.0.0.1</UserSpecifiedAddress>
  </GenerateTokenRequest>
</Request>)"},
    {"token.xsd", "a minimal token request", true,
     "<Request><GenerateTokenRequest><IpAddress/></GenerateTokenRequest></Request>"},
    {"token.xsd", "an address type above 3", false, R"(<Request><GenerateTokenRequest>
  <IpAddress>x</IpAddress>
  <AddressInfo><deviceAddress>x</deviceAddress><addressType>4</addressType></AddressInfo>
</GenerateTokenRequest></Request>)"},
    {"token.xsd", "a negative address type", false, R"(<Request><GenerateTokenRequest>
  <IpAddress>x</IpAddress>
  <AddressInfo><deviceAddress>x</deviceAddress><addressType>-1</addressType></AddressInfo>
</GenerateTokenRequest></Request>)"},
    {"token.xsd", "cloned tokens", true,
     "<Response><CloneTokenResponse><Token>a</Token><Token>b</Token></CloneTokenResponse>"
     "</Response>"},
    {"token.xsd", "two selections of a choice", false,
     "<Response><GenerateTokenResponse><Token>a</Token><ErrorInfo><Code>1</Code><Source/>"
     "<Category/><Message/><Subcategory/></ErrorInfo></GenerateTokenResponse></Response>"},
    {"token.xsd", "a clone request", true,
     "<Request><CloneTokenRequest><original>t</original><numCopies>3</numCopies>"
     "</CloneTokenRequest></Request>"},
    {"metadata.xsd", "resolve results with inline choices", true, R"(<Response>
  <resolveMultipleServicesResponse>
    <resolveResults>
      <name>//a/b</name>
      <resolveInformation><objectName>//a/b</objectName><version>1.0.5.17</version><checksum>-4</checksum></resolveInformation>
    </resolveResults>
    <resolveResults>
      <name>//c/d</name>
      <errorInfo><errorCode>404</errorCode><errorMessage>unknown</errorMessage></errorInfo>
    </resolveResults>
  </resolveMultipleServicesResponse>
</Response>)"},
    {"metadata.xsd", "an inline choice with both selections", false, R"(<Response>
  <resolveMultipleServicesResponse><resolveResults>
    <name>//a/b</name>
    <resolveInformation><objectName>o</objectName><version>v</version><checksum>1</checksum></resolveInformation>
    <errorInfo><errorCode>1</errorCode><errorMessage>m</errorMessage></errorInfo>
  </resolveResults></resolveMultipleServicesResponse>
</Response>)"},
    {"metadata.xsd", "a download chunk", true, R"(<Response><downloadResponse>
  <objectName>//a/b</objectName><version>2</version>
  <fileData><fileTotalNumber>1</fileTotalNumber><fileNumber>0</fileNumber>
    <chunkTotalNumber>1</chunkTotalNumber><chunkNumber>0</chunkNumber><data>41007F</data></fileData>
</downloadResponse></Response>)"},
    {"metadata.xsd", "chunk data that is not hexadecimal", false, R"(<Response><downloadResponse>
  <objectName>//a/b</objectName><version>2</version>
  <fileData><fileTotalNumber>1</fileTotalNumber><fileNumber>0</fileNumber>
    <chunkTotalNumber>1</chunkTotalNumber><chunkNumber>0</chunkNumber><data>4G</data></fileData>
</downloadResponse></Response>)"},
    {"metadata.xsd", "a resolve request", true,
     "<Request><resolveRequest><name>//zelqor/mktdata</name><userAgent>ua</userAgent>"
     "<latest>true</latest></resolveRequest></Request>"},
    {"metadata.xsd", "attributes out of order", false,
     "<Request><resolveRequest><userAgent>ua</userAgent><name>n</name></resolveRequest>"
     "</Request>"},
    {"permission.xsd", "a user list", true, R"(<Response><UserListResponse>
  <Users><CanonicalName>c</CanonicalName><UserName>u</UserName><UserType>USER</UserType>
    <UpdateTime>1</UpdateTime><ServiceName>s</ServiceName><DetailsUpdateTime>2</DetailsUpdateTime></Users>
</UserListResponse></Response>)"},
    {"permission.xsd", "an enumerator in other letter case", false, R"(<Response><UserListResponse>
  <Users><CanonicalName>c</CanonicalName><UserName>u</UserName><UserType>user</UserType>
    <UpdateTime>1</UpdateTime><ServiceName>s</ServiceName><DetailsUpdateTime>2</DetailsUpdateTime></Users>
</UserListResponse></Response>)"},
    {"permission.xsd", "a request without attributes", true,
     "<Request><UserListRequest/></Request>"},
    {"permission.xsd", "user details", true, R"(<Response><UserInfoResponse><Guid>7</Guid>
  <AppDetails><ServiceName>s</ServiceName><UpdateTime>0</UpdateTime><IsKyf>false</IsKyf>
    <SubType>NON_DISPLAY_BLACKBOX</SubType><IpRanges/><InactiveFlag>true</InactiveFlag></AppDetails>
</UserInfoResponse></Response>)"},
    {"permission.xsd", "an unknown element", false,
     "<Request><PermissionRequest><Nickname>x</Nickname></PermissionRequest></Request>"},
    {"protocol.xsd", "an authorization update", true, R"(<AuthorizationUpdate>
  <eventId>3</eventId>
  <data><eidChanged><removeall>false</removeall><neweids>1</neweids><neweids>2</neweids>
    <tavnum>18446744073709551615</tavnum></eidChanged></data>
</AuthorizationUpdate>)"},
    {"protocol.xsd", "a tavnum beyond 64 bits", false, R"(<AuthorizationUpdate>
  <eventId>3</eventId>
  <data><revoked><reason>1</reason><tavnum>18446744073709551616</tavnum></revoked></data>
</AuthorizationUpdate>)"},
    {"protocol.xsd", "a node status", true, "<NodeStatus><status>false</status></NodeStatus>"},
    {"protocol.xsd", "a node status without its status", false, "<NodeStatus/>"},
    {"protocol.xsd", "an open response with both results", true, R"(<OpenResponse>
  <resultList><openId>1</openId><opened><streamId>5</streamId><streamHandle>6</streamHandle></opened></resultList>
  <resultList><openId>2</openId><error><code>-3</code><message>no route</message></error></resultList>
</OpenResponse>)"},
    {"protocol.xsd", "an inline choice with both selections", false, R"(<OpenResponse>
  <resultList><openId>1</openId><opened><streamId>5</streamId><streamHandle>6</streamHandle></opened>
    <error><code>-3</code></error></resultList>
</OpenResponse>)"},
    {"protocol.xsd", "a resolve reason of 2", true,
     "<ResolveRequest><topicStringList>t</topicStringList><reason>2</reason></ResolveRequest>"},
    {"protocol.xsd", "a resolve reason of 3", false,
     "<ResolveRequest><topicStringList>t</topicStringList><reason>3</reason></ResolveRequest>"},
    {"protocol.xsd", "a service state", true, R"(<ServiceStateChange><serviceIdentifier>1</serviceIdentifier>
  <serviceCodes><serviceCodeName>n</serviceCodeName><serviceCode>7</serviceCode><state>unavailable</state>
    <PathList><hops>h</hops></PathList></serviceCodes>
</ServiceStateChange>)"},
    {"protocol.xsd", "a service state with a capital letter", false, R"(<ServiceStateChange><serviceIdentifier>1</serviceIdentifier>
  <serviceCodes><serviceCodeName>n</serviceCodeName><serviceCode>7</serviceCode><state>Available</state></serviceCodes>
</ServiceStateChange>)"},
    {"protocol.xsd", "a sub-service code beyond 64 bits", false, R"(<SubServiceCodeStatus><list>
  <serviceCode>1</serviceCode><badRanges><start>0</start><end>18446744073709551616</end></badRanges>
</list></SubServiceCodeStatus>)"},
    {"protocol.xsd", "a topic event with the label as element name", false,
     "<TopicAvailableEvent><list><topic>t</topic></list></TopicAvailableEvent>"},
    {"pellix.xsd", "a platform configuration request", true, R"(<Request><GetPlatformConfig>
  <taskname>tolvane</taskname><hostinfo>swtype = 8
profile = areaa</hostinfo><platfver>3.1.0</platfver><hostname/><osLabel/><clientconfig/>
</GetPlatformConfig></Request>)"},
    {"pellix.xsd", "a site's nodes request without its site", true,
     "<Request><GetVKNS/></Request>"},
    {"pellix.xsd", "a desktop configuration request with two proxies", true, R"(<Request><GetDesktopConfig>
  <product>p</product><applicationVersion>1</applicationVersion><translatedIpaddress>10.0.0.1</translatedIpaddress>
  <serialnum>-4</serialnum><nodeid>7</nodeid>
  <socks5servers><host>proxy1</host><port>0</port></socks5servers>
  <socks5servers><host>proxy2</host><port>65535</port></socks5servers>
  <dmz>true</dmz><brin>0</brin>
</GetDesktopConfig></Request>)"},
    {"pellix.xsd", "a proxy port of 65536", false, R"(<Request><TestConfig>
  <product>p</product><applicationVersion>1</applicationVersion><translatedIpaddress>t</translatedIpaddress>
  <serialnum>1</serialnum><nodeid>2</nodeid>
  <socks5servers><host>proxy</host><port>65536</port></socks5servers>
  <dmz>false</dmz><brin>false</brin>
</TestConfig></Request>)"},
    {"pellix.xsd", "a request with two selections", false,
     "<Request><GetVKNS/><reserved1/></Request>"},
    {"pellix.xsd", "a platform configuration with its playlist file", true, R"(<Response><PlatformConfig>
  <conf>c</conf>
  <files><name>playlist.xml</name><body>&lt;Configuration/&gt;</body></files>
  <files><name>other</name><body/></files>
</PlatformConfig></Response>)"},
    {"pellix.xsd", "a site's nodes", true, R"(<Response><VKNS>
  <vknNodes><vknLocalIP>10.1.1.1</vknLocalIP><vknId>1</vknId><vknName>n1</vknName><vknArea>AREAA</vknArea>
    <nodeSiteId>3</nodeSiteId><city>c</city></vknNodes>
  <vknNodes><vknLocalIP/><vknId>2</vknId><vknName/><vknArea>DEV</vknArea><nodeSiteId>3</nodeSiteId><city/></vknNodes>
</VKNS></Response>)"},
    {"pellix.xsd", "an area outside the thirteen names", false, R"(<Response><VKNS>
  <vknNodes><vknLocalIP/><vknId>1</vknId><vknName/><vknArea>areaa</vknArea><nodeSiteId>3</nodeSiteId><city/></vknNodes>
</VKNS></Response>)"},
    {"pellix.xsd", "a test configuration with a timestamp beyond 32 bits", true, R"(<Response><TestConfig>
  <body/><hosts><type>1</type><conn>2</conn><priority>-1</priority><name>n</name><host>h</host><port>65535</port></hosts>
  <product/><applicationVersion/><translatedIpaddress/><serialnum>0</serialnum><processingTime>5</processingTime>
  <timestamp>-9223372036854775808</timestamp><brin>true</brin>
</TestConfig></Response>)"},
    {"pellix.xsd", "a host port of 65536", false, R"(<Response><TestConfig>
  <body/><hosts><type>1</type><conn>2</conn><priority>0</priority><name>n</name><host>h</host><port>65536</port></hosts>
  <product/><applicationVersion/><translatedIpaddress/><serialnum>0</serialnum><processingTime>5</processingTime>
  <timestamp>1</timestamp><brin>true</brin>
</TestConfig></Response>)"},
    {"pellix.xsd", "a response with two selections", false,
     "<Response><Error><errorCode>3</errorCode><errorMsg>no file</errorMsg></Error>"
     "<reserved1/></Response>"},
    {"playlist.xsd", "a playlist of two groups", true, R"(<Configuration>
  <Playlist>
    <Host><Name>a</Name><Hostname>a.example</Hostname><Port>8194</Port><Priority>2</Priority></Host>
    <Host><Name>b</Name><Hostname>b.example</Hostname><Port>8196</Port><Priority>1</Priority></Host>
    <MaxNumConnections>1</MaxNumConnections>
  </Playlist>
  <Playlist><MaxNumConnections>-1</MaxNumConnections></Playlist>
  <PlaylistId>42</PlaylistId>
  <Source>test</Source>
</Configuration>)"},
    {"playlist.xsd", "a playlist without groups", true,
     "<Configuration><PlaylistId/><Source/></Configuration>"},
    {"playlist.xsd", "a host port of 65536", false, R"(<Configuration>
  <Playlist>
    <Host><Name>a</Name><Hostname>a.example</Hostname><Port>65536</Port><Priority>2</Priority></Host>
    <MaxNumConnections>1</MaxNumConnections>
  </Playlist>
  <PlaylistId>42</PlaylistId><Source>test</Source>
</Configuration>)"},
};

// Runs xmllint once per message and goes on after a mismatch, so one run reports every message
// whose verdict has changed.
TEST(SchemaValidationTest, XmllintJudgesMessages)
{
    for (const Message& message : k_MESSAGES) {
        std::string output;
        const int status = validate(message.d_schema, message.d_document, &output);
        if (message.d_valid) {
            EXPECT_EQ(0, status) << message.d_what << "\n" << output;
        }
        else {
            EXPECT_NE(0, status) << message.d_what << "\n" << output;
            // A status other than 0 could also come from a missing program, an unreadable schema
            // or a document that is not well-formed. xmllint prints this text only when it has
            // judged the document against the schema, so it tells a real refusal from those.
            EXPECT_NE(std::string::npos, output.find("fails to validate")) << output;
        }
    }
}

// ---- the generator ----

const char k_PREFIX[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:gen="urn:qvlink:typegen"
           gen:namespace="sample">
)";

// A faulty schema and the complaint it must cause.
struct BadSchema {
    // What stands between `k_PREFIX` and the closing schema tag: one or more definitions, not a
    // whole document.
    const char* d_body;
    // Part of the expected message, searched for in the output; the generator may print more
    // around it.
    const char* d_message;
};

// Some of the faults are valid XML Schema that the generator does not support, such as an `xs:all`
// group, a pattern facet or a default on an attribute. Others come from the C++ to be written: `b`
// and `B` would share the accessor `b`, `class` is a keyword, and `reset` is reserved. Defaults
// are held against the range of their type, so 65536 is refused for an unsigned short, which ends
// at 65535. In the pair A and B the element leading back to A is optional, and the circle is
// refused all the same.
const BadSchema k_BAD_SCHEMAS[] = {
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="Missing"/></xs:sequence></xs:complexType>)",
     "type 'A', element 'b': unknown type 'Missing'"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int"/><xs:element name="b" type="xs:int"/></xs:sequence></xs:complexType>)",
     "type 'A', element 'b': the name is used twice"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int"/><xs:element name="B" type="xs:int"/></xs:sequence></xs:complexType>)",
     "two names give the accessor 'b'"},
    {R"(<xs:complexType name="A"><xs:attribute name="b" type="B"/></xs:complexType><xs:complexType name="B"/>)",
     "type 'A', attribute 'b': an attribute must have a simple type"},
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="b" type="xs:int"/></xs:choice><xs:attribute name="c" type="xs:int"/></xs:complexType>)",
     "type 'A': only a sequence can have attributes"},
    {R"(<xs:complexType name="A"><xs:attribute name="b" type="xs:int" use="prohibited"/></xs:complexType>)",
     "unsupported use 'prohibited'"},
    {R"(<xs:complexType name="A"><xs:attribute name="b" type="xs:int" default="1"/></xs:complexType>)",
     "unsupported attribute 'default' on xs:attribute"},
    {R"(<xs:complexType name="A"><xs:attribute name="b" type="xs:hexBinary"/></xs:complexType>)",
     "an attribute cannot hold a byte array"},
    {R"(<xs:complexType name="A"><xs:all/></xs:complexType>)",
     "type 'A': unsupported content model"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int" gen:secret="true"/></xs:sequence></xs:complexType>)",
     "only strings and byte arrays can be secret"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="B"/></xs:sequence></xs:complexType>
        <xs:complexType name="B"><xs:sequence><xs:element name="a" type="A" minOccurs="0"/></xs:sequence></xs:complexType>)",
     "types hold each other by value: A -> B -> A"},
    {R"(<xs:complexType name="A"/><xs:complexType name="A"/>)", "type 'A' is defined twice"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="reset" type="xs:int"/></xs:sequence></xs:complexType>)",
     "the accessor 'reset' is reserved"},
    {R"(<xs:simpleType name="E"><xs:restriction base="xs:string"><xs:enumeration value="X" gen:value="1"/><xs:enumeration value="Y" gen:value="1"/></xs:restriction></xs:simpleType>)",
     "type 'E': enumerator names and values must be unique"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int" minOccurs="2" maxOccurs="2"/></xs:sequence></xs:complexType>)",
     "unsupported occurrence minOccurs=2 maxOccurs=2"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int" minOccurs="0" default="1"/></xs:sequence></xs:complexType>)",
     "only a single value can have a default"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int" default="x"/></xs:sequence></xs:complexType>)",
     "default 'x' does not fit the type xs:int"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:unsignedShort" default="65536"/></xs:sequence></xs:complexType>)",
     "default '65536' does not fit the type xs:unsignedShort"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:unsignedInt" default="-1"/></xs:sequence></xs:complexType>)",
     "default '-1' does not fit the type xs:unsignedInt"},
    {R"(<xs:simpleType name="E"><xs:restriction base="xs:string"><xs:enumeration value="x" gen:name="X"/><xs:enumeration value="x" gen:name="Y"/></xs:restriction></xs:simpleType>)",
     "type 'E': enumerator texts must be unique"},
    {R"(<xs:simpleType name="E"><xs:restriction base="xs:string"><xs:enumeration value="x" gen:name="1x"/></xs:restriction></xs:simpleType>)",
     "type 'E', enumerator: '1x' is not a valid name"},
    {R"(<xs:simpleType name="E"><xs:restriction base="xs:string"><xs:enumeration value="x" gen:label="X"/></xs:restriction></xs:simpleType>)",
     "type 'E': unsupported attribute '{urn:qvlink:typegen}label' on xs:enumeration"},
    // A schema default names an enumerator by its text, as in a message.
    {R"(<xs:simpleType name="E"><xs:restriction base="xs:string"><xs:enumeration value="x" gen:name="X"/></xs:restriction></xs:simpleType>
        <xs:complexType name="A"><xs:sequence><xs:element name="b" type="E" default="X"/></xs:sequence></xs:complexType>)",
     "type 'A', element 'b': default 'X' is no enumerator of 'E'"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:decimal"/></xs:sequence></xs:complexType>)",
     "unsupported type 'xs:decimal'"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:choice><xs:element name="b" type="xs:int"/></xs:choice><xs:choice><xs:element name="c" type="xs:int"/></xs:choice></xs:sequence></xs:complexType>)",
     "type 'A': more than one inline choice"},
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="b" type="xs:int" minOccurs="0"/></xs:choice></xs:complexType>)",
     "a selection cannot be optional"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int" gen:formatting="0x5"/></xs:sequence></xs:complexType>)",
     "gen:formatting '0x5' is not a formatting mode"},
    {R"(<xs:simpleType name="S"><xs:restriction base="xs:int"><xs:pattern value="[0-9]"/></xs:restriction></xs:simpleType>)",
     "type 'S': unsupported facet 'pattern'"},
    {R"(<xs:complexType name="class"/>)", "'class' is a C++ keyword"},
    {R"(<xs:element name="Root" type="Nothing"/>)", "top-level element 'Root': unknown type 'Nothing'"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int"></xs:sequence></xs:complexType>)",
     "not well-formed XML"},
    // An explicit printed name is also the accessor stem.
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="B" type="xs:int" gen:printName=""/></xs:choice></xs:complexType>)",
     "type 'A', element 'B': gen:printName is empty"},
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="B" type="xs:int" gen:printName="b c"/></xs:choice></xs:complexType>)",
     "type 'A', element 'B', gen:printName: 'b c' is not a valid name"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="B" type="xs:int" gen:printName="class"/></xs:sequence></xs:complexType>)",
     "type 'A', element 'B', gen:printName: 'class' is a C++ keyword"},
    {R"(<xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int"/><xs:element name="C" type="xs:int" gen:printName="b"/></xs:sequence></xs:complexType>)",
     "type 'A', element 'C': two names give the accessor 'b'"},
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="VKNS" type="xs:int" gen:printName="vkns"/><xs:element name="Vkns" type="xs:int"/></xs:choice></xs:complexType>)",
     "type 'A', element 'Vkns': two names give the accessor 'vkns'"},
    {R"(<xs:complexType name="A"><xs:choice><xs:element name="B" type="xs:int" gen:printName="reset"/></xs:choice></xs:complexType>)",
     "type 'A', element 'B': the accessor 'reset' is reserved"},
    {R"(<xs:complexType name="A"><xs:attribute name="b" type="xs:int" gen:printName="c"/></xs:complexType>)",
     "unsupported attribute '{urn:qvlink:typegen}printName' on xs:attribute"},
};

// What a single run of the generator left behind. The temporary folder is gone by the time a test
// sees this, so everything the tests need must be recorded here.
struct GeneratorRun {
    int d_status;
    // Standard output and error output together, in one text.
    std::string d_output;
    // True when the header or the source exists after the run. Either one is enough, so a run that
    // stops halfway and leaves one file behind is noticed.
    bool d_wroteFiles;
};

// Generates one header and one source from the given schema text in a folder of its own. Nothing
// here creates the subfolder `out`, so a run that succeeds has to make it. Each call has a new
// folder, so files from an earlier schema cannot be taken for this one's.
GeneratorRun runGenerator(const std::string& schemaText)
{
    TemporaryFolder folder;
    const std::string schema = folder.write("sample.xsd", schemaText);
    GeneratorRun run;
    run.d_output = testing_support::runCommand(
        std::string("/usr/bin/python3 ") + QV_API_TYPEGEN + " --schema '" + schema +
            "' --header '" + folder.path() + "/out/sample.h' --source '" + folder.path() +
            "/out/sample.cpp' --include groups/api/messages/sample.h 2>&1",
        &run.d_status);
    struct stat info;
    // Looked up while the folder still exists; it is removed as the function returns.
    run.d_wroteFiles = ::stat((folder.path() + "/out/sample.h").c_str(), &info) == 0 ||
                       ::stat((folder.path() + "/out/sample.cpp").c_str(), &info) == 0;
    return run;
}

// Four things are asked of every refusal: a status other than 0, the expected message, an output
// that opens with the generator's own prefix, and no files.
TEST(TypeGeneratorTest, RefusesSchemasItCannotGenerate)
{
    for (const BadSchema& bad : k_BAD_SCHEMAS) {
        // The prefix opens the schema element, so the closing tag is added after the body. For the
        // body with the unclosed element, this is still not well-formed XML, which is the fault it
        // is there to show.
        const GeneratorRun run =
            runGenerator(std::string(k_PREFIX) + bad.d_body + "\n</xs:schema>\n");
        EXPECT_NE(0, run.d_status) << bad.d_message;
        EXPECT_NE(std::string::npos, run.d_output.find(bad.d_message))
            << "expected: " << bad.d_message << "\ngot: " << run.d_output;
        // The prefix must be the very first thing printed. An uncaught Python exception would also
        // give a status other than 0, but its output would begin with a traceback.
        EXPECT_EQ(0u, run.d_output.find("typegen: ")) << run.d_output;
        EXPECT_FALSE(run.d_wroteFiles) << bad.d_message;
    }
    // Written out in full instead of using `k_PREFIX`, which always names a namespace. Leaving the
    // attribute out is an error, whereas an empty one is accepted, as a later test shows.
    const GeneratorRun noNamespace = runGenerator(
        R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:complexType name="A"/></xs:schema>)");
    EXPECT_NE(0, noNamespace.d_status);
    EXPECT_NE(std::string::npos, noNamespace.d_output.find("the schema has no gen:namespace"));
}

// The counterpart of the refusals: with the same prefix and a single type without members, the
// generator succeeds. Without this, a generator that refused everything, or a fault in the shared
// prefix, could go unseen among the refusals.
TEST(TypeGeneratorTest, WritesAHeaderAndASource)
{
    const GeneratorRun run = runGenerator(std::string(k_PREFIX) +
                                          R"(<xs:complexType name="A"/></xs:schema>)");
    EXPECT_EQ(0, run.d_status) << run.d_output;
    // Success must be silent on both output streams, so a warning would fail here.
    EXPECT_EQ("", run.d_output);
    EXPECT_TRUE(run.d_wroteFiles);
}

// Returns the whole file as text. A file that cannot be opened gives an empty string rather than
// an error, and it is then the caller's comparison that fails.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines of `text` that open or close a namespace.
std::vector<std::string> namespaceLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // `rfind` with position 0 can match only at the start of the line, so this asks whether
        // the line begins with the text. Indented lines and ones such as `using namespace` are not
        // counted, but an unnamed `namespace {` is.
        if (line.rfind("namespace", 0) == 0 || line.rfind("}  // namespace", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// An empty gen:namespace puts the types in the layer's namespace itself:
// no nested namespace at all, in particular no unnamed one, which would
// hide the types from every other unit.
TEST(TypeGeneratorTest, AnEmptyNamespacePutsTheTypesInTheLayerNamespace)
{
    TemporaryFolder folder;
    // The attribute is present and empty here, which the generator must tell apart from a missing
    // one.
    const std::string schema = folder.write("records.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:gen="urn:qvlink:typegen"
           gen:namespace="">
  <xs:complexType name="A"><xs:sequence><xs:element name="b" type="xs:int"/></xs:sequence></xs:complexType>
</xs:schema>
)");
    int status = -1;
    const std::string output = testing_support::runCommand(
        std::string("/usr/bin/python3 ") + QV_API_TYPEGEN + " --schema '" + schema +
            "' --header '" + folder.path() + "/r.h' --source '" + folder.path() +
            "/r.cpp' --include groups/api/messages/records.h 2>&1",
        &status);
    ASSERT_EQ(0, status) << output;
    // The two lists must be equal, so any additional namespace line in the header or the source
    // fails the test, whether the namespace has a name or not.
    const std::vector<std::string> expected = {"namespace qvlink::api {",
                                               "}  // namespace qvlink::api"};
    const std::string header = readFile(folder.path() + "/r.h");
    EXPECT_EQ(expected, namespaceLines(header)) << header;
    // The line break at the start of the searched text ties the class to the beginning of a line,
    // and the one at its end makes the line match in full.
    EXPECT_NE(std::string::npos, header.find("\nclass A : public api::GeneratedSequence<A> {\n"));
    const std::string source = readFile(folder.path() + "/r.cpp");
    EXPECT_EQ(expected, namespaceLines(source)) << source;
    // The constructor is qualified by the class name alone, as fits a type that lies directly in
    // the namespace opened above it.
    EXPECT_NE(std::string::npos, source.find("\nA::A(foundation::Allocator* allocator)\n"));
}

// Runs the generator on the protocol schema with `sources` source files and
// returns the header and the sources' texts.
std::vector<std::string> generateProtocol(const TemporaryFolder& folder, int sources)
{
    // The number of sources names the subfolder, so two runs in the same temporary folder, such as
    // "/1" and "/4", do not overwrite each other's files.
    const std::string out = folder.path() + "/" + std::to_string(sources);
    std::string command = std::string("/usr/bin/python3 ") + QV_API_TYPEGEN + " --schema '" +
                          QV_API_SCHEMA_DIR + "/protocol.xsd' --schema-name protocol.xsd" +
                          " --include groups/api/messages/protocol.h --header '" + out + "/p.h'";
    // Each file has its own --source option, numbered from 0. The order counts: the test joins the
    // texts in this order and expects the definitions in sequence.
    for (int i = 0; i < sources; ++i) {
        command += " --source '" + out + "/p" + std::to_string(i) + ".cpp'";
    }
    int status = -1;
    const std::string output = testing_support::runCommand(command + " 2>&1", &status);
    // The function returns a value, so it cannot stop with an ASSERT. If the run fails, the files
    // read below come back empty and the caller's checks fail as well.
    EXPECT_EQ(0, status) << output;
    // The header is always at index 0 and the sources follow from index 1, so the result has one
    // element more than there are sources.
    std::vector<std::string> texts{readFile(out + "/p.h")};
    for (int i = 0; i < sources; ++i) {
        texts.push_back(readFile(out + "/p" + std::to_string(i) + ".cpp"));
    }
    return texts;
}

// Generates the same schema into one source and into four, and uses the single source as the
// measure: cutting off the shared opening and closing of each of the four must leave pieces that
// add up to its definitions.
TEST(TypeGeneratorTest, SpreadsTheDefinitionsOverTheSources)
{
    TemporaryFolder folder;
    const std::vector<std::string> one = generateProtocol(folder, 1);
    const std::vector<std::string> four = generateProtocol(folder, 4);
    ASSERT_EQ(2u, one.size());
    ASSERT_EQ(5u, four.size());
    // Code that includes the header must not notice into how many sources the definitions are
    // divided.
    EXPECT_EQ(one[0], four[0]) << "the header does not depend on the sources";

    // Every source is the single source's opening, a run of its
    // definitions, and its closing; together the runs are all of them, in
    // order, and each holds a fair share.
    const std::string& whole = one[1];
    // Taken to be the last line of the opening that all sources share; the definitions are
    // whatever follows it. If the generator writes another line there, this text has to follow, or
    // the comparison below is cut at the wrong place.
    const std::string opening = "using foundation::FormattingMode;\n";
    const std::string closing = "}  // namespace protocol\n}  // namespace qvlink::api\n";
    const std::size_t begin = whole.find(opening) + opening.size();
    // `begin` was computed from the result of the same search and means something only once this
    // has passed, which is why nothing uses it earlier.
    ASSERT_NE(std::string::npos, whole.find(opening));
    // Strictly greater, so the definitions are not empty and the subtraction of lengths below
    // cannot wrap around. With an opening of 1000 characters and a closing of 50, the file must
    // have at least 1051.
    ASSERT_GT(whole.size(), begin + closing.size());
    ASSERT_EQ(closing, whole.substr(whole.size() - closing.size()));
    const std::string definitions = whole.substr(begin, whole.size() - closing.size() - begin);
    std::string joined;
    for (std::size_t i = 1; i < four.size(); ++i) {
        const std::string& part = four[i];
        SCOPED_TRACE("source " + std::to_string(i));
        ASSERT_EQ(whole.substr(0, begin), part.substr(0, begin));
        // Keeps the length computed for the run from wrapping around. A run of no characters would
        // still pass here, but not the checks on its beginning and size.
        ASSERT_GE(part.size(), begin + closing.size());
        ASSERT_EQ(closing, part.substr(part.size() - closing.size()));
        const std::string run = part.substr(begin, part.size() - closing.size() - begin);
        // Every run begins with the comment line that heads a section, so the sources are divided
        // between sections and not in the middle of one.
        EXPECT_EQ(0u, run.find("\n// ---- ")) << run.substr(0, 200);
        // An even share among four sources is a quarter. The limits are half and twice that: of
        // 800 characters of definitions, each run must have more than 100 and fewer than 400.
        EXPECT_GT(run.size(), definitions.size() / 8);
        EXPECT_LT(run.size(), definitions.size() / 2);
        joined += run;
    }
    // Equal texts mean that no definition was lost, written twice or moved. A loss would otherwise
    // show up only when linking, and so would a definition written to two sources.
    EXPECT_EQ(definitions, joined);
}

// Every schema of the protocol layer, including the tests' own, is itself
// a valid XML schema.
TEST(SchemaValidationTest, SchemasAreValidXmlSchemas)
{
    // The first seven are files of the schema folder; the last is a path of its own. A schema
    // added to the folder is not found by itself and must be added to this list.
    for (const std::string& schema : {std::string(QV_API_SCHEMA_DIR) + "/protocol.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/metadata.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/token.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/permission.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/identificationoption.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/pellix.xsd",
                                     std::string(QV_API_SCHEMA_DIR) + "/playlist.xsd",
                                     std::string(QV_API_FEATURE_SCHEMA)}) {
        int status = -1;
        // Compiling the schema against any document reports schema errors
        // as "failed to compile"; an empty document only fails validation.
        TemporaryFolder folder;
        // The element is meant to be one that no schema declares, so validation fails even for a
        // good schema. For that reason the status is not judged, only the text of the output.
        const std::string document = folder.write("empty.xml", "<Unknown/>");
        const std::string output = testing_support::runCommand(
            "xmllint --noout --schema '" + schema + "' '" + document + "' 2>&1", &status);
        EXPECT_EQ(std::string::npos, output.find("failed to compile")) << schema << "\n" << output;
        // A schema that is not well-formed XML is reported as a parser error, so this is looked
        // for besides the failure to compile.
        EXPECT_EQ(std::string::npos, output.find("parser error")) << schema << "\n" << output;
    }
}

}  // namespace
