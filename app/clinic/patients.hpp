// The patient file: the record every clinical and front-desk screen hangs from.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "core/core.hpp"
#include "core/handler.hpp"

namespace odx {

// The medical history columns; users without patients.medical cannot set them.
inline constexpr std::array<const char*, 5> MEDICAL_FIELDS = {"history", "allergies", "chronic",
                                                              "medications", "dental_history"};

// Adds the "patients" route table.
void init_patients(Core& core);
// Columns the patient file uses beyond the core schema (create-if-missing).
void setup_patients_schema(Conn& c);

// The patient as every reader sees it: sensitive columns decrypted for users
// holding patients.medical, blank for others, plus medical_restricted.
Json patient_out(const Config& cfg, Json row, const Json& user);

// The guard other records call before pointing at a patient: the id when it
// names a live patient (a whole number or its digits); otherwise answers
// 400 "patient not found" and gives nullopt.
std::optional<int64_t> check_patient(H& h, Conn& c, const Json& id);

// The patient a list is narrowed to by its query (?patient=<id>); nullopt
// when absent or not an id.
std::optional<int64_t> query_patient(const QueryMap& query);

}  // namespace odx
