// The setup_data chain: the singly linked list of nodes {next, type, len,
// data} that a loader, and the firmware entry stub after it, hang from the
// boot parameter page. The chain is outside input: a loader can hand over a
// node that names itself, one that lies past the memory the machine has, or
// one that overlaps the page. Every walk of the chain goes through this one
// bounded walker, so no walk can loop or wander off, and a chain that fails
// its checks ends before the first node that fails them.
#pragma once

#include <stdint.h>

#include "bootproto/boot-params.h"

// No loader hands over more nodes than this (a few of its own, one per PCI
// option ROM, Apple properties, the e820 extension); a chain that goes on
// past it loops.
constexpr uint32_t SETUP_DATA_MAX_NODES = 1024;

// Addresses below this are within reach of any x86-64 processor; a node
// named past it cannot be memory at all.
constexpr uint64_t SETUP_DATA_ADDRESS_LIMIT = 1ull << 52;

// Why a walk ended.
enum setup_data_stop : uint32_t {
    SETUP_DATA_CHAIN_END = 0,     // a next of 0: the chain is sound
    SETUP_DATA_TOO_MANY_NODES,    // more than SETUP_DATA_MAX_NODES: a loop
    SETUP_DATA_OUTSIDE_MEMORY,    // a node (header and len bytes) not wholly below the memory end
    SETUP_DATA_ON_PARAMETER_PAGE  // a node overlapping the boot parameter page
};

struct setup_data_walk {
    uint64_t page;         // the boot parameter page: no node may overlap its 4 KiB
    uint64_t memory_end;   // every node ends at or below this address
    uint64_t node;         // the node in hand; 0 once the walk has ended
    uint64_t link;         // address of the u64 that names `node`; after a stop, the 0 or refused one
    uint32_t count;        // nodes handed out so far
    setup_data_stop stop;  // set when node becomes 0
    const char *message;   // the console message for a stop other than SETUP_DATA_CHAIN_END, else NULL
};

// Starts a walk of the chain whose head is the u64 at `head` (the page's
// hdr.setup_data field) and returns its first sound node, or 0. `page` and
// `memory_end` are the bounds above; nothing but memory inside the page and
// inside nodes that passed the checks is read.
uint64_t setup_data_first(setup_data_walk *walk, uint64_t page, uint64_t head, uint64_t memory_end);
// The node after walk->node, or 0 (walk->stop says why).
uint64_t setup_data_next(setup_data_walk *walk);

// The end of the memory that the loader could have handed out: the highest
// end of the page's e820 entries when the table is complete (1 to 127
// entries: a full table may go on in an extension node), else
// SETUP_DATA_ADDRESS_LIMIT. Always at most SETUP_DATA_ADDRESS_LIMIT.
uint64_t setup_data_memory_end(const boot_params *params);

// setup_data_first with the page's own head and setup_data_memory_end.
uint64_t setup_data_begin(setup_data_walk *walk, const boot_params *params);

// Stores `node` into the u64 at walk->link: after a walk has ended, 0 cuts
// the chain there and a new node's address appends it there.
void set_setup_data_link(const setup_data_walk *walk, uint64_t node);

// Walks the page's chain and, when it fails the checks, cuts it after its
// last sound node (that node's next, or hdr.setup_data, becomes 0), so that
// every later walk and the kernel see the sound part only. Returns the
// message for the cut, or NULL when the chain is sound.
const char *cut_faulty_setup_data(boot_params *params);
