#include "can/adapters.hpp"

#include "callback/adapter_close.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"

namespace talu7::can {

void install_adapter_close_hooks() {
    set_usb_canfd_close_hook(&dornalo::close);
    set_zqwl_close_hook(&zqwl::close);
}

}  // namespace talu7::can
