import ast

import pytest

from korvale.scanner import langgraph
from korvale.scanner.base import AgentInfo, EdgeInfo, FrameworkScanner
from korvale.scanner.langgraph import LangGraphScanner

HEADER = "from langgraph.graph import StateGraph, START, END\ngraph = StateGraph(dict)\n"


def scan(*paths):
    return LangGraphScanner().scan(list(paths))


def nodes_of(write, source, header=HEADER):
    return [(a.name, a.variable_name) for a in scan(write("graph.py", header + source)).agents]


def edges_of(write, source, header=HEADER):
    return [(e.source, e.target) for e in scan(write("graph.py", header + source)).edges]


def test_scanner_class():
    scanner = LangGraphScanner()
    assert isinstance(scanner, FrameworkScanner)
    assert scanner.framework_name == "langgraph"
    assert LangGraphScanner.__doc__ == "Scans Python source files for LangGraph graph definitions."


def test_graph_project(write):
    path = write(
        "graph.py",
        """\
        from langgraph.graph import StateGraph, START, END

        def build():
            return graph.compile()

        graph = StateGraph(State)
        graph.add_node("planner", plan_step)
        graph.add_node("writer", write_step)
        graph.add_edge(START, "planner")
        graph.add_edge("planner", "writer")
        graph.add_conditional_edges("writer", route)
        graph.add_edge("writer", END)
        """,
    )
    result = scan(path)
    assert result.framework == "langgraph"
    assert result.agents == [
        AgentInfo(
            name="planner",
            role="",
            framework="langgraph",
            source_file=str(path),
            variable_name="plan_step",
        ),
        AgentInfo(
            name="writer",
            role="",
            framework="langgraph",
            source_file=str(path),
            variable_name="write_step",
        ),
    ]
    assert result.edges == [EdgeInfo(source="planner", target="writer")]
    assert result.entry_file == str(path)
    assert result.raw_imports == ["from langgraph.graph import StateGraph, START, END"]


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("import langgraph", True),
        ("from langgraph.graph import StateGraph", True),
        ("from my_langgraph_utils import x", True),
        ("from .langgraph import x", True),
        ("import os, tools.langgraph_ext", True),
        ("from . import langgraph", False),
        ("import LangGraph", False),
        ("x = 'langgraph'", False),
    ],
)
def test_import_test(source, expected):
    assert langgraph._has_langgraph_import(ast.parse(source)) is expected


@pytest.mark.parametrize(
    ("source", "lines"),
    [
        (
            "from langgraph.graph import StateGraph as SG, END",
            ["from langgraph.graph import StateGraph, END"],
        ),
        ("from ..langgraph_x import *", ["from langgraph_x import *"]),
        ("import langgraph", []),
        ("from langgraph import a\nfrom langgraph import a", ["from langgraph import a"] * 2),
    ],
)
def test_import_lines(source, lines):
    assert langgraph._collect_langgraph_imports(ast.parse(source)) == lines


def test_plain_import_is_accepted_without_a_line(write):
    source = "import langgraph.graph\ng = langgraph.graph.StateGraph(S)\ng.add_node('a', a)\n"
    path = write("g.py", source)
    assert LangGraphScanner().can_scan([path]) is True
    result = scan(path)
    assert (result.raw_imports, [a.name for a in result.agents]) == ([], ["a"])


@pytest.mark.parametrize(
    ("source", "graph_vars"),
    [
        ("g = StateGraph(S)\nh = langgraph.graph.StateGraph(S)", {"g", "h"}),
        ("def f():\n    inner = StateGraph(S)", {"inner"}),
        ("a = b = StateGraph(S)", set()),
        ("a, b = StateGraph(S), 1", set()),
        ("self.g = StateGraph(S)", set()),
        ("g: StateGraph = StateGraph(S)", set()),
        ("from langgraph.graph import StateGraph as SG\ng = SG(S)", set()),
        ("g = MessageGraph()", set()),
    ],
)
def test_graph_variables(source, graph_vars):
    assert langgraph._find_graph_variables(ast.parse(source)) == graph_vars


@pytest.mark.parametrize(
    ("source", "nodes"),
    [
        ('graph.add_node("a", a)\ngraph.add_node("a", other)', [("a", "a")]),
        ("graph.add_node(plan)", [("plan", "plan")]),
        ('step = "x"\ngraph.add_node(step, handle)', [("step", "handle")]),
        ('graph.add_node("a", tools.run)', [("a", "a")]),
        ('graph.add_node("a", lambda s: s)', [("a", "a")]),
        ('graph.add_node("", handle)', [("", "handle")]),
        ('graph.add_node(node="a", action=handle)', []),
        ("graph.add_node(names[0], handle)", []),
        ('graph.add_node(*spec)\ngraph.add_node("a", h)', [("a", "h")]),
        ('other.add_node("a", h)', []),
        ('self.graph.add_node("a", h)', [("a", "h")]),
        ('make().add_node("a", h)', [("a", "h")]),
        ('graph.add_node(1, h)\ngraph.add_node("b", h)', [("b", "h")]),
    ],
)
def test_nodes(write, source, nodes):
    assert nodes_of(write, source + "\n") == nodes


def test_module_level_node_comes_before_one_in_an_earlier_function(write):
    source = 'def extend():\n    graph.add_node("inner", i)\n\ngraph.add_node("outer", o)\n'
    assert nodes_of(write, source) == [("outer", "o"), ("inner", "i")]


def test_same_node_in_two_files_gives_two_agents(write):
    first = write("a.py", HEADER + 'graph.add_node("a", h)\n')
    second = write("b.py", HEADER + 'graph.add_node("a", h)\n')
    assert [a.source_file for a in scan(first, second).agents] == [str(first), str(second)]


def test_graph_variables_serve_only_their_own_file(write):
    first = write("a.py", HEADER)
    second = write("b.py", 'from langgraph.graph import END\ngraph.add_node("a", h)\n')
    assert scan(first, second).agents == []


@pytest.mark.parametrize(
    ("source", "edges"),
    [
        ('graph.add_edge("a", "b")\ngraph.add_edge("a", "b")', [("a", "b")] * 2),
        ('graph.add_edge(a, b, "ignored")', [("a", "b")]),
        ("graph.add_edge(START, a)\ngraph.add_edge(a, END)", []),
        ('graph.add_edge("__start__", "a")\ngraph.add_edge("a", "__end__")', []),
        ('graph.add_edge("start", "End")', [("start", "End")]),
        ('graph.add_edge(constants.START, "a")', []),
        ('graph.add_edge(["a", "b"], "c")', []),
        ('graph.add_edge("", "a")', []),
        ('graph.add_edge("a")', []),
        ('unknown.add_edge("a", "b")\nself.g.add_edge("c", "d")', [("c", "d")]),
        ('graph.add_conditional_edges("a", route)\ngraph.set_entry_point("a")', []),
    ],
)
def test_edges(write, source, edges):
    assert edges_of(write, source + "\n") == edges


def test_annotated_graph_defines_no_variable(write):
    source = 'graph: StateGraph = StateGraph(S)\ngraph.add_node("a", h)\ngraph.add_edge("a", "b")\n'
    path = write("g.py", "from langgraph.graph import StateGraph\n" + source)
    result = scan(path)
    assert (result.agents, result.edges, result.entry_file) == ([], [], "")


class TestEntryFile:
    def test_first_file_with_a_graph_even_without_nodes(self, write):
        nodes = write("nodes.py", 'from langgraph.graph import END\nself.g.add_node("a", h)\n')
        graph = write("graph.py", HEADER)
        later = write("later.py", HEADER + 'graph.add_node("b", h)\n')
        assert scan(nodes, graph, later).entry_file == str(graph)

    def test_first_agent_file_without_a_graph_variable(self, write):
        empty = write("empty.py", "import langgraph\n")
        nodes = write("nodes.py", 'import langgraph\nself.g.add_node("a", h)\n')
        assert scan(empty, nodes).entry_file == str(nodes)

    def test_none_without_graphs_or_nodes(self, write):
        assert scan(write("empty.py", "import langgraph\n")).entry_file == ""


def test_str_from_node():
    sources = ("'a'", "b", "c.d", "1")
    values = [langgraph._str_from_node(ast.parse(s, mode="eval").body) for s in sources]
    assert values == ["a", "b", "", ""]


def test_private_functions_accept_any_container_of_graph_names():
    tree = ast.parse('g.add_node("a", h)\ng.add_edge("a", "b")')
    assert [a.name for a in langgraph._extract_nodes(tree, ["g"], "f.py")] == ["a"]
    assert langgraph._extract_edges(tree, frozenset()) == []
    with pytest.raises(TypeError, match="source_file must be text"):
        langgraph._extract_nodes(tree, {"g"}, None)


def hand_built_graph(name):
    """graph = StateGraph(); self.graph.add_node(name): a tree no parser makes, with `name` as
    the identifier of both."""
    callee = ast.Attribute(value=ast.Attribute(value=ast.Name(id="self"), attr="graph"),
                           attr="add_node")
    return ast.Module(body=[
        ast.Assign(targets=[ast.Name(id=name)],
                   value=ast.Call(func=ast.Name(id="StateGraph"), args=[], keywords=[])),
        ast.Expr(value=ast.Call(func=callee, args=[ast.Name(id=name)], keywords=[])),
    ], type_ignores=[])


@pytest.mark.parametrize("read", [
    langgraph._find_graph_variables,
    lambda tree: langgraph._extract_nodes(tree, set(), "graph.py"),
], ids=["graph-variables", "nodes"])
def test_an_unhashable_name_in_a_hand_built_tree_is_a_type_error(read):
    with pytest.raises(TypeError, match="unhashable"):
        read(hand_built_graph([]))
    # Nothing is left pending for the next call.
    assert read(hand_built_graph("graph")) in ({"graph"}, [AgentInfo(
        name="graph", role="", framework="langgraph", source_file="graph.py",
        variable_name="graph")])
