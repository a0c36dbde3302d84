// The start-up and teardown lists of the daemon: the subsystems start in
// their layers from the bottom and stop from the top.
#include "daemon/daemon.h"

#include "alertmail/alertmail.h"
#include "csvlog/statelog/statelog.h"
#include "registers/registers.h"
#include "registry/registry.h"
#include "slots/slots.h"

int init_proc()
{
    // registers: the register table client, and the start values unless restarted with -s 1
    regbank_init();
    if (restartMode == 0)
        write_initial_registers();
    // slots: evaluation memory and monitoring flags to "nothing yet"
    reset_eval_memory(99);
    for (int slot = 0; slot < kSlotCount; ++slot)
        clear_monitor_flags(slot);
    // alertmail: the delayed condition mail thread
    init_delay_alert_mail();
    // csvlog/statelog: directories, an earlier run's records, the write-back thread
    init_state_log();
    // registry: the communication monitor thread (the table is loaded by the receive loop)
    init_comm_monitor();
    return 0;
}

int term_proc()
{
    term_comm_monitor();
    term_state_log();
    regbank_term();
    return 0;
}
