// The clinic's rooms and the patient-flow board: one day's appointments by
// room, each placed at its stage of the visit with late and waiting times and
// warning flags, the day's counts and free capacity, and the one-click
// actions that move a patient along by writing the appointment and the
// waiting queue together.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "core/core.hpp"

namespace odx {

// Most rooms a clinic may configure; without a setting it has this many unnamed ones.
inline constexpr size_t MAX_ROOMS = 30;
inline constexpr size_t DEFAULT_ROOMS = 6;
// Minutes after its start at which a booked visit counts as late.
inline constexpr int LATE_MIN = 10;
inline constexpr std::array<const char*, 3> IN_CHAIR_STATUSES = {"called", "in_consultation", "treatment"};
inline constexpr std::array<const char*, 3> WAITING_STATUSES = {"checked_in", "waiting", "scheduled"};

struct Room {
  std::string id;  // its 1-based position, as text: what appointments keep in `chair`
  std::string name;
  Json doctor_id;  // a user id or null
  std::string specialty;
};

// The configured rooms (the `rooms` setting), or the default unnamed ones.
std::vector<Room> load_rooms(Conn& c);

// Adds the "board" route table (/api/board, /api/board/action,
// /api/board/rooms) and the core's room-doctor seam.
void init_board(Core& core);
// The columns this component adds to core tables, the appointments'
// `confirmed` mark, and the indexes the board reads by.
void setup_board_schema(Conn& c);

}  // namespace odx
