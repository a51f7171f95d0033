// The program's registration list.
//
// C++ leaves the order of static initialisers open, but the order of flag
// declarations, start-up hooks, flush hooks, sinks and schema registrations
// is observable. So no package does such work in a static initialiser.
// Instead every package with initialisation work exposes an idempotent
// `void RegisterX()` (std::call_once) that first calls the Register
// functions of the packages it depends on and then does its own work in
// source order; RegisterAll calls them in dependency order, once, before
// main calls korvane::Init. Registries are function-local never-destroyed
// statics (util/nodestructor), since background tasks still use them while
// the process exits.
//
// A new package with initialisation work adds its Register call to
// RegisterAll, after every package it depends on. Tests call the Register
// functions they need themselves.
#ifndef QCM_MIGRATE_INIT_LIST_H_
#define QCM_MIGRATE_INIT_LIST_H_

namespace qcm::migrate {

// Runs every package's registration, in dependency order.
void RegisterAll();

}  // namespace qcm::migrate

#endif  // QCM_MIGRATE_INIT_LIST_H_
