#ifndef KAVO_CLUSTER_RECORD_NUMBERING_H_
#define KAVO_CLUSTER_RECORD_NUMBERING_H_

// The record files number their shapes once per process, in the order the
// process first saves each kind of file. A single node always saves in much
// the same order; replicas do not (one restarted mid-log saves a proposal
// first, a fresh one a stake), and the same state would then be written
// with other numbers, so other bytes. A replica therefore numbers every
// shape it will ever save at start, before its first save, in one fixed
// order: balances, stakes, proposals, blocks. Every replica then writes the
// same bytes for the same state, whatever its history.

namespace kavo::cluster {

void NumberRecordShapes();

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_RECORD_NUMBERING_H_
