"""Utility modules: the message bridge and socket start-up."""
