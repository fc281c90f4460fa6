// Drives a running tool server with the MCP SDK's own clients, the pinned
// 1.x line and the newest 2.x line: each connects over the streamable HTTP
// transport and over the older event-stream transport, lists the tools,
// calls one and closes each time.
//
//   node client.mjs <base URL> <token>
//   QV_E2E_URL=http://127.0.0.1:9745 QV_E2E_TOKEN=... node client.mjs
//
// QV_E2E_STREAM_PATH (default /mcp) and QV_E2E_SSE_PATH (default /mcp/sse)
// name the two endpoints; QV_E2E_TOOL the tool to call (default: e2e.echo
// when the server has it, else agent.ping, else the first tool listed).
// Exits 0 when every client worked over both transports, 1 otherwise.
import { Client as Client1 } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as Streamable1 } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport as SSE1 } from "@modelcontextprotocol/sdk/client/sse.js";
import {
  Client as Client2,
  StreamableHTTPClientTransport as Streamable2,
  SSEClientTransport as SSE2,
} from "@modelcontextprotocol/client";

const lines = [
  { line: "sdk-1.x", Client: Client1, Streamable: Streamable1, SSE: SSE1 },
  { line: "client-2.x", Client: Client2, Streamable: Streamable2, SSE: SSE2 },
];

const base = process.argv[2] || process.env.QV_E2E_URL;
const token = process.argv[3] || process.env.QV_E2E_TOKEN;
if (!base || !token) {
  console.error("usage: node client.mjs <base URL> <token> (or QV_E2E_URL and QV_E2E_TOKEN)");
  process.exit(2);
}
const streamPath = process.env.QV_E2E_STREAM_PATH || "/mcp";
const ssePath = process.env.QV_E2E_SSE_PATH || "/mcp/sse";

// Nothing here may hang a test run.
const watchdog = setTimeout(() => {
  console.error("e2e: timed out after 60 s");
  process.exit(1);
}, 60_000);

const requestInit = { headers: { Authorization: `Bearer ${token}` } };
const probe = { word: "hello <&> ünïcode", n: 42 };

function pickTool(tools) {
  const names = tools.map((t) => t.name);
  if (process.env.QV_E2E_TOOL) return process.env.QV_E2E_TOOL;
  if (names.includes("e2e.echo")) return "e2e.echo";
  if (names.includes("agent.ping")) return "agent.ping";
  return names[0];
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// The five agent.* tools of the real agent, each with the document it owes.
async function agentTools(label, client) {
  const expect = {
    "agent.ping": (r) => r.pong === true && typeof r.systemId === "string" && typeof r.pid === "number" && "fleetTerm" in r,
    "agent.health": (r) => r.status === "ok" && r.service === "host" && typeof r.details?.agentId === "string",
    "agent.heartbeat": (r) => typeof r.agentId === "string" && typeof r.ts === "number" && r.resources?.counts?.artifact === 1,
    "agent.identity": (r) => Array.isArray(r.capabilities) && r.labels?.systemId === r.systemId,
    "agent.register": (r) => typeof r.identity?.agentId === "string" && typeof r.startedAtEpochMs === "number",
  };
  for (const [name, ok] of Object.entries(expect)) {
    const result = await client.callTool({ name, arguments: {} });
    check(!result.isError, `${label}: ${name} failed: ${JSON.stringify(result.content)}`);
    const reply = JSON.parse(result.content[0].text);
    check(ok(reply), `${label}: ${name} answered ${result.content[0].text}`);
  }
}

async function exercise(label, Client, transport) {
  const client = new Client({ name: "quorvane-e2e", version: "1.0.0" });
  await client.connect(transport);
  const info = client.getServerVersion();
  check(info && typeof info.name === "string", `${label}: initialize gave no server information`);

  const { tools } = await client.listTools();
  check(Array.isArray(tools) && tools.length > 0, `${label}: tools/list is empty`);
  const sorted = [...tools.map((t) => t.name)].sort();
  check(JSON.stringify(sorted) === JSON.stringify(tools.map((t) => t.name)), `${label}: tools are not in name order`);

  const name = pickTool(tools);
  const args = name === "e2e.echo" ? probe : {};
  const result = await client.callTool({ name, arguments: args });
  check(!result.isError, `${label}: ${name} failed: ${JSON.stringify(result.content)}`);
  check(result.content.length === 1 && result.content[0].type === "text", `${label}: ${name} gave no text item`);
  const reply = JSON.parse(result.content[0].text);
  if (name === "e2e.echo") {
    check(JSON.stringify(reply.echo) === JSON.stringify(probe), `${label}: the echo differs: ${result.content[0].text}`);
  }

  if (process.env.QV_E2E_AGENT_TOOLS) await agentTools(label, client);

  const missing = await client.callTool({ name: "no.such.tool", arguments: {} }).then(
    () => null,
    (err) => err,
  );
  check(missing && /Unknown tool: no\.such\.tool/.test(String(missing.message)), `${label}: an unknown tool was not refused`);

  // No client.ping(): this server answers ping with {"ok":true}, which the
  // SDK's strict empty-result schema refuses.
  if (transport.terminateSession) await transport.terminateSession();
  await client.close();
  console.log(`e2e: ${label}: ${tools.length} tools listed, ${name} called`);
}

let failed = 0;
let runs = 0;
for (const { line, Client, Streamable, SSE } of lines) {
  for (const [kind, make] of [
    ["streamable", () => new Streamable(new URL(streamPath, base), { requestInit })],
    ["sse", () => new SSE(new URL(ssePath, base), { requestInit })],
  ]) {
    const label = `${line} ${kind}`;
    runs++;
    try {
      await exercise(label, Client, make());
    } catch (err) {
      failed++;
      console.error(`e2e: ${label}: ${err && err.stack ? err.stack : err}`);
    }
  }
}
clearTimeout(watchdog);
console.log(`e2e: ${runs - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
