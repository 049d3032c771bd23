"""What a class declaration in the glue layer generates, on a declared test class."""

import gc
import weakref

import pytest

from native_build import build_module


@pytest.fixture(scope="module")
def client():
    return build_module("class_client", "class_client.cpp", glue=True)


class Value:
    """A field value that can be watched with a weak reference."""


def three_values():
    values = (Value(), Value(), Value())
    return values, [weakref.ref(value) for value in values]


def test_a_new_instance_has_empty_fields_and_its_constructed_state(client):
    holder = client.Holder()
    assert holder.fields() == (None, ..., None)
    assert holder.label() == "constructed"
    assert holder.call_table() == 42


def test_traverse_shows_every_declared_field_to_the_collector(client):
    values, _ = three_values()
    holder = client.Holder(values)
    referents = gc.get_referents(holder)
    for value in values:
        assert any(referent is value for referent in referents)
    assert type(holder) in referents


@pytest.mark.parametrize("end", ["clear", "dealloc"])
def test_clear_and_dealloc_release_every_declared_field(client, end):
    values, watchers = three_values()
    holder = client.Holder(values)
    del values
    if end == "clear":
        client.clear(holder)
        assert holder.fields() == (None, ..., None)
    else:
        del holder
    assert [watcher() for watcher in watchers] == [None, None, None]


def test_a_cycle_through_a_nested_field_is_collected(client):
    holder = client.Holder()
    value = Value()
    cycle = [holder, value]
    holder.store((None, None, cycle))
    watcher = weakref.ref(value)
    del holder, cycle, value
    gc.collect()
    assert watcher() is None


@pytest.mark.parametrize(
    "attribute, doc",
    [
        ("", "Holder(values=None)"),
        ("configure", "Holder.configure(self, str host='127.0.0.1', Level level=Level.INFO, size_t size=16, "
                      "bool flag=True, callback=None) -> tuple\nEchoes its arguments."),
        ("fields", "Holder.fields(self) -> tuple"),
        ("label", "Holder.label(self)"),
        ("call_table", None),
        ("store", "Holder.store(self, values)"),
        ("__enter__", "Returns the object itself."),
        ("_Holder__private", "Holder.__private(self)"),
    ],
)
def test_doc_lines_are_rendered_from_the_declaration(client, attribute, doc):
    target = getattr(client.Holder, attribute) if attribute else client.Holder
    assert target.__doc__ == doc


def test_the_binding_agrees_with_the_doc_line(client):
    holder = client.Holder()
    assert holder.configure() == ("127.0.0.1", 2, 16, True, None)
    assert holder.configure("h", 5, 7, False, print) == ("h", 5, 7, False, print)
    with pytest.raises(TypeError, match=r"configure\(\) got an unexpected keyword argument 'hots'"):
        holder.configure(hots="x")
    with pytest.raises(TypeError, match=r"Argument 'host' has incorrect type \(expected str, got int\)"):
        holder.configure(1)


def test_a_private_coroutine_method_is_stored_under_its_mangled_name(client):
    method = client.Holder._Holder__private
    assert (method.__name__, method.__qualname__) == ("_Holder__private", "Holder.__private")


def test_the_operation_table_is_published_under_its_name(client):
    assert 'capsule object "class_client::Table"' in repr(client.Holder.__vtable__)


def test_a_subclass_instance_is_traversed_and_freed_alike(client):
    class Sub(client.Holder):
        pass

    values, watchers = three_values()
    sub = Sub(values)
    del values
    assert all(any(r is w() for r in gc.get_referents(sub)) for w in watchers)
    del sub
    gc.collect()
    assert [watcher() for watcher in watchers] == [None, None, None]
