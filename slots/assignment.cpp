// The slots' assignment and monitoring, their facility names and the list of
// learned originator IDs that the assignments index.
#include "slots/slots.h"

#include <mutex>
#include <new>

std::array<TransmitterSlot, kSlotCount> transmitterSlots;

namespace {

// Names live apart from the slots: the delayed alert mail thread reads them
// while a reload replaces them, so both go through this lock and a copy.
std::mutex nameLock;
std::array<std::string, kSlotCount> facilityNames;

// The list's indexes are the configuration's transmitter numbers: entries are
// only ever appended, so an index once valid keeps naming the same ID.
std::mutex listLock;
std::vector<uint32_t> originatorIds;

bool valid_slot(int slot)
{
    return slot >= 0 && slot < kSlotCount;
}

}  // namespace

std::string facility_name(int slot)
{
    if (!valid_slot(slot))
        return {};
    std::scoped_lock lock(nameLock);
    return facilityNames[static_cast<size_t>(slot)];
}

void set_facility_name(int slot, const std::string& name)
{
    if (!valid_slot(slot))
        return;
    std::string copy = name;  // allocate outside the lock
    std::scoped_lock lock(nameLock);
    facilityNames[static_cast<size_t>(slot)].swap(copy);
}

int originator_count()
{
    std::scoped_lock lock(listLock);
    return static_cast<int>(originatorIds.size());
}

bool originator_at(int index, uint32_t& id)
{
    std::scoped_lock lock(listLock);
    if (index < 0 || static_cast<size_t>(index) >= originatorIds.size())
        return false;
    id = originatorIds[static_cast<size_t>(index)];
    return true;
}

bool originator_listed(uint32_t id)
{
    std::scoped_lock lock(listLock);
    for (uint32_t known : originatorIds)
        if (known == id)
            return true;
    return false;
}

bool originator_append(uint32_t id)
{
    std::scoped_lock lock(listLock);
    try {
        originatorIds.push_back(id);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void originator_list_clear()
{
    std::scoped_lock lock(listLock);
    originatorIds.clear();
    originatorIds.shrink_to_fit();
}
