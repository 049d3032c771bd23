"""Message bridge: native producer threads hand byte messages to Python."""
