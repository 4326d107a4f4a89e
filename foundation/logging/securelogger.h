#ifndef FOUNDATION_LOGGING_SECURELOGGER_H
#define FOUNDATION_LOGGING_SECURELOGGER_H

// The secure log as its users see it: an interface with one operation, and
// its implementation over one `EncryptLogging` writer. The service model
// makes one for a service whose definition enables it, named after the
// service; every '/' of the name becomes '_' in the file names (the service
// "//svc/one" writes __svc_one.log, __svc_one.1.log ...).

#include <string>

#include "foundation/logging/encryptlogging.h"
#include "foundation/logging/securelogoptions.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class SecureLogger {
  public:
    virtual ~SecureLogger();

    // Logs `text` at `severity`: 0 when it was queued, 1 when it was dropped.
    virtual int log(int severity, const char* text) = 0;
};

class SecureLoggerImpl : public SecureLogger {
  public:
    // Starts a writer on the files of `name` (with '/' replaced by '_') in
    // the options' folder, with their size limit and number of backups. The
    // caller makes one only when the options enable the secure log.
    SecureLoggerImpl(const std::string& name, const SecureLoggerOptions& options,
                     Allocator* allocator = nullptr);

    // Stops the writer (see EncryptLogging).
    ~SecureLoggerImpl() override;

    int log(int severity, const char* text) override;

  private:
    EncryptLogging d_writer;
};

}  // namespace qvlink::foundation

#endif
