// The library's static objects, in the order they must be built at load:
// the memory initializer first, then the message-id registrar. They are
// destroyed in reverse order at unload. Both live in this one translation
// unit so that the order is the order of their definitions.
#include "host/ozk_mem.h"
#include "host/ozk_msg.h"
#include "reporting/messages.h"

namespace lyr_python {
namespace {

const MEM_INITIALIZER memory_initializer(MODULE_NAME);

const MSG_POST_TYPE registered_post_types[7] = {
    MSG_POST_TYPE_DEFAULT, MSG_POST_TYPE_DEFAULT, MSG_POST_TYPE_DEFAULT, MSG_POST_TYPE_DEFAULT,
    MSG_POST_TYPE_DEFAULT, MSG_POST_TYPE_DEFAULT, MSG_POST_TYPE_DEFAULT};

const MSG_ID_REGISTRAR message_ids(REGISTERED_MESSAGE_IDS, registered_post_types, 7);

}  // namespace
}  // namespace lyr_python
