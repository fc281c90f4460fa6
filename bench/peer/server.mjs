// The load benchmark's peer: a tool server written the way the MCP
// TypeScript SDK's own examples write one, over its streamable HTTP
// transport, with one tool ("ping") that answers at once. Each session gets
// its own server and transport, as the SDK's stateful example does, and the
// answers are plain JSON (no event stream), as the agent answers.
//   node server.mjs [port]     prints "listening 127.0.0.1:<port>" first
import { randomUUID } from "node:crypto";
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

function newServer() {
  const server = new McpServer({ name: "bench-peer", version: "1.0.0" });
  server.registerTool("ping", { description: "Answers at once." }, async () => ({
    content: [{ type: "text", text: "pong" }],
  }));
  return server;
}

const transports = new Map();

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

async function handle(req, res) {
  if (req.url !== "/mcp") {
    res.writeHead(404).end();
    return;
  }
  let body;
  if (req.method === "POST") {
    try {
      body = JSON.parse(await readBody(req));
    } catch {
      res.writeHead(400).end();
      return;
    }
  }
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid || req.method !== "POST" || !isInitializeRequest(body)) {
      res.writeHead(sid ? 404 : 400).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) transports.delete(transport.sessionId);
    };
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const httpServer = http.createServer((req, res) => {
  handle(req, res).catch(() => {
    if (!res.headersSent) res.writeHead(500);
    res.end();
  });
});
// Keep-alive connections stay open between the benchmark's runs.
httpServer.keepAliveTimeout = 60_000;
httpServer.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  process.stdout.write(`listening 127.0.0.1:${httpServer.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
