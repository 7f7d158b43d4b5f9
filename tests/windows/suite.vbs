' The component as a script client on Windows sees it: created by ProgID, called late-bound,
' errors read from Err after On Error Resume Next. cscript exits 0 whatever happens, so the last
' line, "N passed, N failed", is what the harness reads.
Option Explicit

Dim passed, failed
passed = 0
failed = 0

Sub Check(name, condition)
  If condition Then
    passed = passed + 1
  Else
    failed = failed + 1
    WScript.Echo "FAIL: " & name
  End If
End Sub

' Err as it stands after the statement before, then cleared.
Function TakeError()
  TakeError = Array(Err.Number, Err.Description)
  Err.Clear
End Function

Dim obj
On Error Resume Next
Set obj = CreateObject("Parvolin.DataObject")
Dim e : e = TakeError()
Check "CreateObject(""Parvolin.DataObject"") " & Hex(e(0)) & " " & e(1), e(0) = 0
If e(0) <> 0 Then
  WScript.Echo passed & " passed, " & failed & " failed"
  WScript.Quit 1
End If

' No database behind a connection string naming no provider: the check answers False.
Dim answer
answer = obj.CheckExp("Provider=Nowhere;Data Source=none", "1+1")
e = TakeError()
Check "CheckExp with a bad connection string raises nothing: " & Hex(e(0)) & " " & e(1), e(0) = 0
Check "CheckExp with a bad connection string answers False", answer = False
Check "CheckExp answers a Boolean", VarType(answer) = vbBoolean

' An unknown member is the language's 438.
obj.NoSuchMethod 1
e = TakeError()
Check "an unknown member raises 438: " & e(0), e(0) = 438

WScript.Echo passed & " passed, " & failed & " failed"
