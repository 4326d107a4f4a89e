#ifndef BENCH_LIBXMLWRITERBASELINE_H
#define BENCH_LIBXMLWRITERBASELINE_H

// The reference that service-definition writers run beside themselves:
// libxml2's xmlTextWriter writing the elements, attributes and texts of a
// document, indented by four spaces, into a memory buffer. The document is
// parsed once (blanks dropped) and its tree walked on every run, as a
// serializer walks its records; the writer and its buffer are built on
// every run. The bytes written are counted as processed.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

namespace bench_support {

inline void writeLibxmlNode(xmlTextWriterPtr writer, xmlNodePtr node)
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
            writeLibxmlNode(writer, child);
        }
    }
    if (!hasChildElements && node->children && node->children->type == XML_TEXT_NODE) {
        xmlTextWriterWriteString(writer, node->children->content);
    }
    xmlTextWriterEndElement(writer);
}

// Writes the document of the file at `path` on every run; the root gets
// the "xmlns:xsi" attribute that service-definition documents carry.
inline void runLibxmlTextWriterBaseline(benchmark::State& state, const std::string& path)
{
    xmlDocPtr document = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NOBLANKS);
    if (!document) {
        state.SkipWithError("cannot read the document");
        return;
    }
    xmlNodePtr root = xmlDocGetRootElement(document);
    std::int64_t bytes = 0;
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
                writeLibxmlNode(writer, child);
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

}  // namespace bench_support

#endif
