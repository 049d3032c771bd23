"""The slot queue: a bounded single-producer/single-consumer queue of byte records."""
