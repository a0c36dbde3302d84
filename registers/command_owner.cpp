// Who owns the regbank command named by -x: the user the register client
// trusts besides root and itself, found by the base's walk of the path.
#include "registers/registers.h"

#include "daemon/daemon.h"

bool regbank_command_owner(const char* path, uid_t self, uid_t* owner)
{
    return trusted_file_owner(path, self, owner);
}
