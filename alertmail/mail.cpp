// Composition of an alert mail of a slot into its title and body registers.
#include "alertmail/alertmail.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "registers/registers.h"
#include "slots/slots.h"

namespace {

// Kind 1 has file names of its own; kinds 2 and 3 count from 1 behind a common stem, so kind 3
// with title set gives AlertMailTitle2-2.txt.
std::string template_path(uint8_t kind, uint8_t slot, bool title)
{
    char name[40];
    if (kind == 1)
        std::snprintf(name, sizeof name, "%s1.txt", title ? "AlertMailTitle" : "AlertMail");
    else
        std::snprintf(name, sizeof name, "%s2-%d.txt", title ? "AlertMailTitle" : "AlertMail", kind - 1);
    return slot_path(slot, name);
}

}  // namespace

void set_alert_mail(uint8_t kind, uint8_t slot)
{
    // Both arguments are unsigned, so 0 is the one kind below the range; slots run from 0 to 15.
    if (kind < 1 || kind > 3 || slot >= 16)
        return;
    // calloc leaves both buffers as empty strings, and every return frees them. compose_mail_body
    // is given no size, so this allocation must cover the most that function writes.
    std::unique_ptr<char, decltype(&std::free)> body(static_cast<char*>(std::calloc(kMailBodyLimit + 10, 1)),
                                                     &std::free);
    std::unique_ptr<char, decltype(&std::free)> title(static_cast<char*>(std::calloc(kMailBodyLimit + 1, 1)),
                                                      &std::free);
    if (!body || !title) {
        std::printf("set_alert_mail: calloc error\n");
        return;
    }
    // A copy of the name: a reload may replace it while the mail is composed.
    std::string name = facility_name(slot);

    std::string path = template_path(kind, slot, true);
    if (ConfigFile file(path); file) {
        compose_mail_title(file.get(), name.c_str(), title.get(), kMailBodyLimit + 1);
    } else {
        std::printf("Cannot find mail title file(%s)\n", path.c_str());
        // Neither register has been written yet, so the slot keeps its previous mail.
        return;
    }
    // Kinds 2 and 3 share one pair of registers: the later of the two replaces the earlier one's
    // text.
    write_slot_string(slot, kind == 1 ? kColMailTitle1 : kColMailTitle2, title.get());

    path = template_path(kind, slot, false);
    if (ConfigFile file(path); file) {
        compose_mail_body(file.get(), name.c_str(), body.get());
    } else {
        std::printf("Cannot find mail body file(%s)\n", path.c_str());
        return;
    }
    write_slot_string(slot, kind == 1 ? kColMailBody1 : kColMailBody2, body.get());
}
