#ifndef SRC_QVLINK_ADMINDICTIONARYUTIL_H
#define SRC_QVLINK_ADMINDICTIONARYUTIL_H

// `AdminDictionaryUtil`: the admin messages by number. Each of the 45
// admin message numbers names a category (a choice type of the admin
// schema) and a message type (one alternative of that choice, an element
// whose type is the sequence type of the same name). The utility keeps no
// state and may run on any thread; it logs under "admindictionaryutil".
//
// Building a message by number starts by finding its definition:
//   1. the number must be 1 to 45, else ERROR
//      "Unknown admin message type: <number>";
//   2. the category must be a type of the admin dictionary, else ERROR
//      "The admin schema does not contain categoryName=<category>";
//   3. the message type must be an element of the category, else ERROR
//      "The admin schema does not contain eventName=<type> categoryName=<category>".
// Each failure yields no definition (the caller then makes an empty
// message). Number 31 (TopicFailoverError) always fails at step 3: the
// embedded admin schema has no such alternative.

#include <memory>

#include "src/qvlink_name.h"

namespace qvlink {

class DataDictionaryImpl;
class SchemaFieldDefImpl;

class AdminDictionaryUtil {
  public:
    // The lowest and highest admin message numbers.
    static constexpr int k_FIRST_MESSAGE_NUMBER = 1;
    static constexpr int k_LAST_MESSAGE_NUMBER = 45;

    // The category and message type of one admin message number, as
    // interned names.
    struct MessageType {
        Name category;
        Name messageType;
    };

    // The category and message type of `number`; null outside 1 to 45
    // (nothing is logged).
    static const MessageType* messageType(int number);

    // Steps 1 to 3 above over `dictionary` (the admin service's): the
    // definition of the message type's element within its category, or
    // empty after logging the step's ERROR text. The pointer shares the
    // ownership of `dictionary`, which holds the category, the message
    // type and every type they refer to, so the definition stays valid
    // while the pointer lives. A null dictionary finds no category.
    static std::shared_ptr<const SchemaFieldDefImpl> findMessageDefinition(
        const std::shared_ptr<DataDictionaryImpl>& dictionary, int number);
};

}  // namespace qvlink

#endif
