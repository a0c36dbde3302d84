// The start-up and teardown lists of the daemon: the order here is the
// dependency order of the subsystems.
#include "daemon/daemon.h"

#include "alertmail/alertmail.h"
#include "csvlog/statelog/statelog.h"
#include "registers/registers.h"
#include "registry/registry.h"

int init_proc()
{
    regbank_init();
    if (restartMode == 0)
        write_initial_registers();
    init_comm_monitor();
    init_delay_alert_mail();
    reset_slot_state(99);
    for (int slot = 0; slot < kSlotCount; ++slot)
        clear_monitor_flags(slot);
    init_state_log();
    return 0;
}

int term_proc()
{
    regbank_term();
    term_state_log();
    term_comm_monitor();
    return 0;
}
