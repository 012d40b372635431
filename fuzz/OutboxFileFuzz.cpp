// Bytes of an outbox file -> a queued mail, or a refusal: never a crash, and what is read is what
// writing it again gives back.
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "common/Outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qm::QueuedMail queued;
  try {
    queued = qm::decodeQueuedMail(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string again = qm::encodeQueuedMail(queued);
  const qm::QueuedMail back = qm::decodeQueuedMail(again);
  qm::fuzz::check(qm::encodeQueuedMail(back) == again, "a file read and written again is stable",
                  bytes);
  qm::fuzz::check(back.mail.text == queued.mail.text && back.created == queued.created &&
                      back.attempts == queued.attempts &&
                      back.mail.envelopeRecipients == queued.mail.envelopeRecipients &&
                      back.bootId == queued.bootId &&
                      back.bootMilliseconds == queued.bootMilliseconds &&
                      back.fields == queued.fields,
                  "the round trip keeps every field", bytes);
  return 0;
}
