/*
 * Builds small message definitions in memory and turns what a formatter wrote into text that tests
 * can compare. A test creates types, adds members to them and then asks for a root, which it hands
 * to a builder as a plain pointer. MessageSchema owns the objects behind such pointers, so it has
 * to outlive whatever uses them. On the output side the formatter's blob is copied into one
 * string, from which single words or a hex dump are read.
 */
#ifndef TESTS_SRC_MESSAGEBUILDING_MESSAGEBUILDINGTESTUTIL_H
#define TESTS_SRC_MESSAGEBUILDING_MESSAGEBUILDINGTESTUTIL_H

// A small message schema for the builder tests and the bytes a formatter
// wrote.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/common/name.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink::messageBuildingTestUtil {

// Message types built member by member; each member has the given id.
struct MessageSchema {
    // Keeps the types alive, because field definitions are given just raw pointers to them.
    std::vector<std::shared_ptr<SchemaTypeDefImpl>> d_types;
    std::vector<std::shared_ptr<SchemaFieldDefImpl>> d_roots;

    std::shared_ptr<SchemaTypeDefImpl> type(int datatype, const char* name)
    {
        d_types.push_back(std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0));
        return d_types.back();
    }

    // The member's position is the parent's current number of elements, so the order of the calls
    // fixes the positions, whatever the ids. A failed assertion returns from this function alone;
    // the caller goes on with the test marked as failed.
    static void add(const std::shared_ptr<SchemaTypeDefImpl>& parent, const char* name, int id,
                    const std::shared_ptr<SchemaTypeDefImpl>& type, std::uint64_t minValues = 0,
                    std::uint64_t maxValues = 1)
    {
        std::string error;
        ASSERT_EQ(0, parent->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(
                             Name(name), id, parent->numElements(), type.get(), "", minValues,
                             maxValues, 0, false, nullptr, nullptr),
                         &error))
            << error;
    }

    // The pointer stays valid when more roots are added, since the vector moves its shared
    // pointers and not the definitions.
    const SchemaFieldDefImpl* root(const char* name,
                                   const std::shared_ptr<SchemaTypeDefImpl>& type)
    {
        d_roots.push_back(std::make_shared<SchemaFieldDefImpl>(Name(name), 1, 0, type.get(), "", 1,
                                                               1, 0, false, nullptr, nullptr));
        return d_roots.back().get();
    }
};

// Topics made here share the same text and differ by id alone.
inline std::shared_ptr<TopicImpl> makeTopic(std::int64_t id)
{
    auto text = std::make_shared<const std::string>("//ns/svc/t");
    return std::make_shared<TopicImpl>(text, text, id, nullptr);
}

// The payload bytes a formatter wrote.
inline std::string payloadOf(const api::SubscriptionDataMsgFormatter& formatter)
{
    const foundation::Blob& blob = *formatter.blob();
    // The string is sized first, as the copy writes straight into its storage.
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    return bytes;
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The at() calls throw when fewer
// than four bytes are left.
inline std::uint32_t wordAt(const std::string& bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    }
    return value;
}

// A space goes before every fourth byte but the first, so 8 bytes give 17 characters. A last group
// of fewer than four bytes is printed as it is.
inline std::string hexWords(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0 && i % 4 == 0) {
            out += ' ';
        }
        out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return out;
}

}  // namespace qvlink::messageBuildingTestUtil

#endif
