// Reorder queue for GRE data packets that arrive ahead of sequence.
#pragma once
