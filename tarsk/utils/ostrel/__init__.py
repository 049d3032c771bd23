"""Socket library start-up for the process (Windows); nothing to call."""
