// Pieces the profile files build their bodies from (Profile.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "emulator/Profile.h"

namespace emu {

PropertyValue Number(int64_t value);
PropertyValue Text(std::string value);
std::vector<PropertyValue> Numbers(std::initializer_list<int64_t> values);
Property Battery(int64_t level);
// A property with no form (any value of its type).
Property Free(uint16_t code, uint16_t type, bool writable, PropertyValue current);
Property Enumerated(uint16_t code, uint16_t type, bool writable, int64_t current, std::initializer_list<int64_t> values);
Property Ranged(uint16_t code, uint16_t type, bool writable, int64_t current, int64_t minimum, int64_t maximum,
                int64_t step);
Property Texts(uint16_t code, std::string current, std::initializer_list<const char *> values);
// Replaces the property with the same code.
void Replace(std::vector<Property> &properties, Property property);
Property DateTime();
// The standard operations and events every emulated body lists.
std::vector<uint16_t> StandardOperations();
std::vector<uint16_t> StandardEvents();

}  // namespace emu
