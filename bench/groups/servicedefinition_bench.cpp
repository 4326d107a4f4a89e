// Serializing the realistic service definition (the document of
// "//zelqor/mktdata") as an XML service-definition document, beside
// libxml2's xmlTextWriter writing the same elements, attributes and texts,
// indented, into a memory buffer. The reference walks a tree parsed once
// from the golden document, as the serializer walks its records; both
// build their writer and output buffer on every run.

#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include "groups/api/messages/servicedefinition.h"
#include "groups/api/servicedef/serviceserializer.h"
#include "testing/servicedefinitionsamples.h"

namespace {

namespace samples = testing_support::servicedefinitionsamples;

int countingWriter(const char*, int length, void* stream)
{
    *static_cast<long long*>(stream) += length;
    return 0;
}

void BM_ServiceSerializer(benchmark::State& state)
{
    api::servicedef::Service service;
    api::servicedef::Schema schema;
    samples::buildMarketData(&service, &schema);
    long long bytes = 0;
    for (auto _ : state) {
        const int rc = api::ServiceSerializer::serialize(
            samples::k_MARKET_DATA_DEFINITION_NAME, samples::k_MARKET_DATA_DEFINITION_VERSION,
            service, &schema, &countingWriter, &bytes);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServiceSerializer);

void writeNode(xmlTextWriterPtr writer, xmlNodePtr node)
{
    xmlTextWriterStartElement(writer, node->name);
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
        xmlTextWriterWriteAttribute(writer, attribute->name, attribute->children
                                                                 ? attribute->children->content
                                                                 : BAD_CAST "");
    }
    bool hasChildElements = false;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            hasChildElements = true;
            writeNode(writer, child);
        }
    }
    if (!hasChildElements && node->children && node->children->type == XML_TEXT_NODE) {
        xmlTextWriterWriteString(writer, node->children->content);
    }
    xmlTextWriterEndElement(writer);
}

void BM_LibxmlTextWriter(benchmark::State& state)
{
    const std::string path = std::string(QV_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml";
    xmlDocPtr document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NOBLANKS);
    if (!document) {
        state.SkipWithError("cannot read the golden document");
        return;
    }
    xmlNodePtr root = xmlDocGetRootElement(document);
    long long bytes = 0;
    for (auto _ : state) {
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
        xmlTextWriterSetIndent(writer, 1);
        xmlTextWriterSetIndentString(writer, BAD_CAST "    ");
        xmlTextWriterStartDocument(writer, "1.0", "UTF-8", nullptr);
        xmlTextWriterStartElement(writer, root->name);
        xmlTextWriterWriteAttribute(writer, BAD_CAST "xmlns:xsi",
                                    BAD_CAST "http://www.w3.org/2001/XMLSchema-instance");
        for (xmlAttrPtr attribute = root->properties; attribute; attribute = attribute->next) {
            xmlTextWriterWriteAttribute(writer, attribute->name, attribute->children->content);
        }
        for (xmlNodePtr child = root->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE) {
                writeNode(writer, child);
            }
        }
        xmlTextWriterEndDocument(writer);
        xmlFreeTextWriter(writer);
        bytes += xmlBufferLength(buffer);
        benchmark::DoNotOptimize(xmlBufferContent(buffer));
        xmlBufferFree(buffer);
    }
    state.SetBytesProcessed(bytes);
    xmlFreeDoc(document);
}
BENCHMARK(BM_LibxmlTextWriter);

}  // namespace
